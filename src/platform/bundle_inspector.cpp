/*
 * Answers questions about application bundles in two ways: the Linux inspector refuses each one
 * with the same error, and the fake answers from tables that a test fills in. Each fake method
 * first records the question, then gives way to an ended context, and only then looks at its
 * table. The mutex guards the list of recorded calls alone, so the tables should be filled before
 * other threads ask.
 */
#include "platform/bundle_inspector.h"

#include <filesystem>

#include "base/context.h"

namespace lumect::platform {
namespace {

base::Error unsupported() {
  return base::Error(std::string(kBundlesUnsupported));
}

}  // namespace

// The context is not looked at: even a cancelled call gets the "not supported" error.
base::Status LinuxBundleInspector::VerifySignature(const base::Context&, const std::string&) {
  return base::Fail(unsupported());
}

base::Result<std::string> LinuxBundleInspector::PlistValue(const base::Context&, const std::string&,
                                                           const std::string&) {
  return base::Fail(unsupported());
}

base::Result<std::string> LinuxBundleInspector::SystemVersion(const base::Context&) {
  return base::Fail(unsupported());
}

base::Status LinuxBundleInspector::VerifyArch(const base::Context&, const std::string&,
                                              const std::string&) {
  return base::Fail(unsupported());
}

// The static is built on the first call, once even if threads race for it, and all callers share
// it. It holds no state of its own.
BundleInspector& SystemBundleInspector() {
  static LinuxBundleInspector inspector;
  return inspector;
}

void FakeBundleInspector::record(std::string call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

// Returns a copy made under the lock, so a test can walk it while other threads still record.
std::vector<std::string> FakeBundleInspector::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

base::Status FakeBundleInspector::VerifySignature(const base::Context& ctx,
                                                  const std::string& bundle) {
  // Recorded before the context check, so a cancelled question still appears in Calls().
  record("sign " + bundle);
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (!signatureValid) return base::Failf("code object is not signed at all");
  return base::Ok();
}

base::Result<std::string> FakeBundleInspector::PlistValue(const base::Context& ctx,
                                                          const std::string&,
                                                          const std::string& key) {
  record("plist " + key);
  if (auto err = ctx.Err()) return base::Fail(*err);
  auto it = plist.find(key);
  // For the key "Foo" the message reads: Print: Entry, ":Foo", Does Not Exist.
  if (it == plist.end()) return base::Failf("Print: Entry, \":{}\", Does Not Exist", key);
  return it->second;
}

base::Result<std::string> FakeBundleInspector::SystemVersion(const base::Context& ctx) {
  record("version");
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (systemVersion.empty()) return base::Failf("sw_vers failed");
  return systemVersion;
}

base::Status FakeBundleInspector::VerifyArch(const base::Context& ctx,
                                             const std::string& executable,
                                             const std::string& arch) {
  // Only the last path element counts: "/tmp/a/App/tool" is looked up and recorded as "tool".
  // Tests need not know the directory, but two executables of the same name share one entry.
  std::string name = std::filesystem::path(executable).filename().string();
  record("arch " + name + " " + arch);
  if (auto err = ctx.Err()) return base::Fail(*err);
  auto it = archs.find(name);
  // An executable missing from the table and one that lacks the architecture fail with the same
  // text.
  if (it == archs.end() || !it->second.contains(arch)) {
    return base::Failf("does not contain the specified architecture {}", arch);
  }
  return base::Ok();
}

}  // namespace lumect::platform
