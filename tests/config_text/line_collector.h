#pragma once
// Collects the progress lines a text function writes, for comparison in tests.
#include <string>
#include <vector>

#include "core/text/line_sink.h"

namespace corvane::testing {

struct Lines {
  std::vector<std::string> lines;
  text::LineSink sink() {
    return [this](const std::string& line) { lines.push_back(line); };
  }
};

}  // namespace corvane::testing
