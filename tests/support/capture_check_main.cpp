// capture_check: the scripts' capture checker (see capture_check.h).
//   capture_check records DECODED EXPECTED FIRST_SECOND LAST_SECOND
//   capture_check sequence DECODED PRODUCER FIRST COUNT
// DECODED is tshark's fields of a capture (kFields of tests/e2e/e2e_lib.sh).
// Prints what is wrong, one line each, and exits 1; 0 when all is right,
// 2 on a wrong command line or a file it can't read.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/capture_check.h"

namespace {

constexpr size_t kMostProblemsShown = 50;

bool ReadText(const char* path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "capture_check: can't read %s\n", path);
    return false;
  }
  std::ostringstream out;
  out << in.rdbuf();
  *text = out.str();
  return true;
}

bool ParseInteger(const char* text, long long* value) {
  char* end = nullptr;
  *value = std::strtoll(text, &end, 10);
  return *text != '\0' && *end == '\0';
}

int Usage() {
  std::fprintf(stderr,
               "usage: capture_check records DECODED EXPECTED FIRST_SECOND LAST_SECOND\n"
               "       capture_check sequence DECODED PRODUCER FIRST COUNT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return Usage();
  const std::string mode = argv[1];
  std::string decoded;
  std::vector<std::string> problems;
  bool right = false;
  if (mode == "records") {
    std::string expected;
    long long first = 0, last = 0;
    if (!ParseInteger(argv[4], &first) || !ParseInteger(argv[5], &last)) return Usage();
    if (!ReadText(argv[2], &decoded) || !ReadText(argv[3], &expected)) return 2;
    right = CheckDecodedRecords(decoded, expected, first, last, &problems);
  } else if (mode == "sequence") {
    long long producer = 0, first = 0, count = 0;
    if (!ParseInteger(argv[3], &producer) || !ParseInteger(argv[4], &first) ||
        !ParseInteger(argv[5], &count) || producer < 0 || producer > 65535 || first < 0 ||
        count < 0) {
      return Usage();
    }
    if (!ReadText(argv[2], &decoded)) return 2;
    right = CheckProducerSequence(decoded, uint16_t(producer), uint64_t(first), uint64_t(count),
                                  &problems);
  } else {
    return Usage();
  }
  for (size_t i = 0; i < problems.size() && i < kMostProblemsShown; ++i) {
    std::printf("%s\n", problems[i].c_str());
  }
  if (problems.size() > kMostProblemsShown) {
    std::printf("... and %zu more\n", problems.size() - kMostProblemsShown);
  }
  return right ? 0 : 1;
}
