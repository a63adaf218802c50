// The progress line: phase, sweep of total, elapsed time and the time left
// from the pace of the sweeps run by this process (a resumed run counts from
// where it started).
#include <gtest/gtest.h>

#include <sstream>

#include "util/progress.h"

TEST(Progress, LineShowsPhaseSweepAndTimes) {
  const Progress fresh(0, 100, 400, nullptr);
  EXPECT_EQ(fresh.Line(50, 5), "burn-in: sweep 50 of 400, 0:05 elapsed, 0:35 left");
  EXPECT_EQ(fresh.Line(100, 10), "burn-in: sweep 100 of 400, 0:10 elapsed, 0:30 left");
  EXPECT_EQ(fresh.Line(101, 10.1), "sampling: sweep 101 of 400, 0:10 elapsed, 0:30 left");
  EXPECT_EQ(fresh.Line(400, 4000), "sampling: sweep 400 of 400, 1:06:40 elapsed, 0:00 left");
  // Resumed after sweep 300: 10 sweeps in 2 s leave 90 sweeps, 18 s.
  const Progress resumed(300, 100, 400, nullptr);
  EXPECT_EQ(resumed.Line(310, 2), "sampling: sweep 310 of 400, 0:02 elapsed, 0:18 left");
}

TEST(Progress, RedrawsOneLineAndClearsIt) {
  std::ostringstream out;
  {
    Progress p(0, 1, 2, &out);
    p.Update(1);
    p.Update(2);  // the last sweep is always drawn
  }
  const std::string text = out.str();
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.find("\rburn-in: sweep 1 of 2"), std::string::npos) << text;
  EXPECT_NE(text.find("\rsampling: sweep 2 of 2"), std::string::npos) << text;
  // Leaving the scope clears the line for what is printed next.
  EXPECT_EQ(text.substr(text.size() - 4), "\r\033[K");
}
