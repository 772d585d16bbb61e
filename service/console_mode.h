#pragma once

namespace corvane::service {

// The console run: banner, "Press Enter to stop...", returns after one character of input.
int RunConsoleMode();

}  // namespace corvane::service
