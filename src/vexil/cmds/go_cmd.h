// Compressors for what the go command prints: the event stream of `go test -json`, and the
// error and finding lines of `go build` and `go vet`.
#pragma once

#include <string>
#include <string_view>

namespace vexil::gocmd {

// A pass/fail headline and, per failing package, its build errors or the telling lines of each
// failed test. Lines that are not events of the stream are ignored.
std::string FilterGoTestJSON(std::string_view text);
// "Go build: Success", or the numbered error lines.
std::string FilterGoBuild(std::string_view text);
// "Go vet: No issues found", or the numbered findings.
std::string FilterGoVet(std::string_view text);

// golangci-lint's JSON report as a headline, its busiest linters and its files with most
// findings; text that is not such a report comes back with the parser's complaint.
std::string FilterGolangciJSON(std::string_view text);
// A file path shortened to what follows its last /pkg/, /cmd/ or /internal/, else its base name.
std::string CompactPath(std::string_view path);

}  // namespace vexil::gocmd
