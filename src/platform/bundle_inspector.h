// What a desktop update asks of the system about a new application bundle before it installs
// it: is the bundle's code signature intact, what its property list declares, which system
// version runs here, and whether an executable holds code for an architecture. Desktop bundles
// exist only on the desktop system, so the Linux inspector answers every question with an error;
// tests use the fake.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace lumect::base {
class Context;
}

namespace lumect::platform {

class BundleInspector {
 public:
  virtual ~BundleInspector() = default;
  // Verifies the whole bundle's signature, nested code included.
  virtual base::Status VerifySignature(const base::Context& ctx, const std::string& bundle) = 0;
  // The value of a top-level key of a property list file, as the system's tool prints it.
  virtual base::Result<std::string> PlistValue(const base::Context& ctx, const std::string& plist,
                                               const std::string& key) = 0;
  // The running system's product version ("14.2.1").
  virtual base::Result<std::string> SystemVersion(const base::Context& ctx) = 0;
  // Whether the executable holds code for the architecture ("arm64", "x86_64").
  virtual base::Status VerifyArch(const base::Context& ctx, const std::string& executable,
                                  const std::string& arch) = 0;
};

// The text of every answer of the Linux inspector.
inline constexpr std::string_view kBundlesUnsupported =
    "desktop application bundles are not supported on Linux";

class LinuxBundleInspector : public BundleInspector {
 public:
  base::Status VerifySignature(const base::Context& ctx, const std::string& bundle) override;
  base::Result<std::string> PlistValue(const base::Context& ctx, const std::string& plist,
                                       const std::string& key) override;
  base::Result<std::string> SystemVersion(const base::Context& ctx) override;
  base::Status VerifyArch(const base::Context& ctx, const std::string& executable,
                          const std::string& arch) override;
};

// The inspector of this system.
BundleInspector& SystemBundleInspector();

// Answers from tables the test fills in, and records every question ("sign <bundle>",
// "plist <key>", "version", "arch <executable> <arch>").
class FakeBundleInspector : public BundleInspector {
 public:
  bool signatureValid = true;
  std::map<std::string, std::string> plist;  // key -> value; a missing key fails
  std::string systemVersion = "14.0";        // empty fails
  // Executables (by last path element) and the architectures each holds.
  std::map<std::string, std::set<std::string>> archs;

  base::Status VerifySignature(const base::Context& ctx, const std::string& bundle) override;
  base::Result<std::string> PlistValue(const base::Context& ctx, const std::string& plist,
                                       const std::string& key) override;
  base::Result<std::string> SystemVersion(const base::Context& ctx) override;
  base::Status VerifyArch(const base::Context& ctx, const std::string& executable,
                          const std::string& arch) override;

  std::vector<std::string> Calls() const;

 private:
  void record(std::string call);
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace lumect::platform
