#include "core/process/pipe_end.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(PipeEnd, MoveTransfersOwnershipAndReadSeesEndOfFile) {
  PipeEnd r, w;
  ASSERT_TRUE(CreatePipePair(r, w));
  PipeEnd moved(std::move(w));
  EXPECT_FALSE(w.valid());
  ASSERT_TRUE(moved.valid());
  ASSERT_TRUE(moved.WriteAll("abc", 3));
  PipeEnd& self = moved;
  moved = std::move(self);  // self-move keeps the end
  EXPECT_TRUE(moved.valid());
  moved.Close();
  char buffer[8];
  EXPECT_EQ(r.Read(buffer, sizeof buffer), 3u);
  EXPECT_EQ(r.Read(buffer, sizeof buffer), 0u);  // end of file once the only write end is closed
  const auto raw = r.release();
  EXPECT_FALSE(r.valid());
  PipeEnd again(raw);  // closes it
  PipeEnd none;
  EXPECT_EQ(none.Read(buffer, sizeof buffer), 0u);
}

}  // namespace
}  // namespace corvane
