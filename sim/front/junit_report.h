#pragma once
// A JUnit XML report, the format CI servers read as test results: one test
// suite, one test case for each run (a scenario file now; each case of a
// sweep in a run of many).

#include <string>
#include <utility>
#include <vector>

namespace qor::sim {

struct JunitCase {
  // `failure`: an expectation that did not hold; `error`: a run that could not be carried out.
  enum class Outcome { kPassed, kFailure, kError };

  std::string classname;
  std::string name;
  double seconds = 0;  // wall time, as the servers expect
  Outcome outcome = Outcome::kPassed;
  std::string message;  // "file:line: reason"
  std::string type;     // the failing command, or the kind of error
  std::vector<std::pair<std::string, std::string>> properties;
  std::string system_out;  // the console
  std::string system_err;  // the board's diagnostics
};

// The whole document. Text is escaped for XML; bytes that are not UTF-8, and
// control characters XML cannot carry, are written as \xHH.
std::string junit_xml(const std::string& suite, const std::vector<JunitCase>& cases);

}  // namespace qor::sim
