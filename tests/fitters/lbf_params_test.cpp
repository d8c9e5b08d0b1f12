// The LBF parameter record: derived values and the binary parameter block.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "fitters/lbf_params.hpp"
#include "support/error_capture.hpp"
#include "utils/binary_io.hpp"

namespace nyx {
namespace fitter {
namespace {

using lumivex_test::codeOf;
using lumivex_test::messageOf;
namespace bio = nyx::utils::binaryio;

std::vector<cv::Point2f> shape68() {
  std::vector<cv::Point2f> s;
  // x runs from 10 to 40 in steps of 3 across i % 11. y grows with both the row i / 11 and i, so i
  // = 67 gives the largest y: (13, 65.5).
  for (int i = 0; i < 68; ++i) s.emplace_back(10.f + 3.f * (i % 11), 20.f + 2.f * (i / 11) + 0.5f * i);
  return s;
}

// A parameter record with distinct small counts, so any field read into the wrong slot shows up.
LbfParams sample() {
  LbfParams p;
  p.augnumber_shift = 2;
  p.augnumber_rotate = 3;
  p.augnumber_scale = 4;
  p.flipflag = 1;
  p.num_points = 68;
  p.max_raio_radius = {0.4f, 0.25f};
  p.max_numtrees = 10;
  p.max_depth = 5;
  p.max_numthreshs = 500;
  p.max_numstage = 7;
  p.meanshape_all = shape68();
  return p;
}

// The block written by hand, with the given field names.
std::string handBlock(const std::vector<std::string>& names, std::int32_t start = params_start_label,
                      std::int32_t end = params_end_label) {
  std::ostringstream out;
  bio::saveIntBin(start, out);
  const std::int32_t head[] = {2, 3, 4, 1, 68};
  for (int i = 0; i < 5; ++i) {
    bio::saveStringBin(names[static_cast<std::size_t>(i)], out);
    bio::saveIntBin(head[i], out);
  }
  bio::saveStringBin(names[5], out);
  bio::saveIntBin(2, out);
  bio::saveFloatBin(0.4f, out);
  bio::saveFloatBin(0.25f, out);
  const std::int32_t tail[] = {10, 5, 500, 7};
  for (int i = 0; i < 4; ++i) {
    bio::saveStringBin(names[static_cast<std::size_t>(6 + i)], out);
    bio::saveIntBin(tail[i], out);
  }
  const auto s = shape68();
  bio::saveIntBin(static_cast<std::int32_t>(s.size()), out);
  for (const auto& p : s) {
    bio::saveFloatBin(p.x, out);
    bio::saveFloatBin(p.y, out);
  }
  bio::saveIntBin(end, out);
  return out.str();
}

const std::vector<std::string> kNames = {"augnumber_shift", "augnumber_rotate", "augnumber_scale",
                                         "flipflag",        "num_points",       "max_raio_radius",
                                         "max_numtrees",    "max_depth",        "max_numthreshs",
                                         "max_numstage"};

void expectLoaded(const LbfParams& p) {
  EXPECT_EQ(p.augnumber_shift, 2);
  EXPECT_EQ(p.augnumber_rotate, 3);
  EXPECT_EQ(p.augnumber_scale, 4);
  EXPECT_EQ(p.flipflag, 1);
  // The expected 60 equals (2 + 1)·(3 + 1)·(4 + 1) for the shift, rotate and scale counts.
  EXPECT_EQ(p.augnumber, 3 * 4 * 5);
  EXPECT_EQ(p.num_points, 68);
  EXPECT_EQ(p.max_raio_radius, (std::vector<float>{0.4f, 0.25f}));
  EXPECT_EQ(p.max_numtrees, 10);
  EXPECT_EQ(p.max_depth, 5);
  EXPECT_EQ(p.max_numthreshs, 500);
  EXPECT_EQ(p.max_numstage, 7);
  // The landmark ids and eye ranges are derived from num_points = 68, not read from the block.
  EXPECT_EQ(p.landmark_ids.size(), 68u);
  EXPECT_EQ(p.eye1_range, cv::Vec2i(36, 42));
  EXPECT_EQ(p.eye2_range, cv::Vec2i(42, 48));
  ASSERT_EQ(p.meanshape.size(), 68u);
  EXPECT_EQ(p.meanshape, p.meanshape_all);
  // Normalised in double precision: min 10, width 30; min 20, height 10 + 33.5.
  const auto s = shape68();
  for (std::size_t i = 0; i < s.size(); ++i) {
    EXPECT_EQ(p.meanshape[i].x, static_cast<float>((s[i].x - 10.0) / 30.0));
    EXPECT_EQ(p.meanshape[i].y, static_cast<float>((s[i].y - 20.0) / (20.0 + 12.0 + 33.5 - 20.0)));
  }
}

TEST(LbfParams, SaveWritesTheBlockAndLoadReadsItBack) {
  std::stringstream buf;
  sample().save(buf);
  // 770 bytes is the exact length of the block for these names and a 68-point shape.
  EXPECT_EQ(buf.str().size(), 770u);
  EXPECT_EQ(buf.str(), handBlock(kNames));

  LbfParams p;
  // These fields are set before load. max_numfeats and bagging_overlap are absent from the block
  // and must survive the load; landmark_ids {99} must be replaced by the derived ids.
  p.max_numfeats = {1, 2, 3};
  p.bagging_overlap = 0.4f;
  p.landmark_ids = {99};
  p.load(buf);
  expectLoaded(p);
  EXPECT_EQ(p.max_numfeats, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(p.bagging_overlap, 0.4f);
}

TEST(LbfParams, NamesAreSkippedByLength) {
  // Names of any length, even empty, are skipped by their stored length, so only the values and
  // their order matter.
  std::vector<std::string> names = {"x", "yy", "", "zzzz", "n", "radii", "t", "d", "th", "st"};
  std::istringstream in(handBlock(names));
  LbfParams p;
  p.load(in);
  expectLoaded(p);
}

TEST(LbfParams, BadBlocksFail) {
  const std::string good = handBlock(kNames);
  const std::string start_msg = "Assertion 'start_label == params_start_label' failed, error code: 0x00000000.";
  const std::string end_msg = "Assertion 'end_label == params_end_label' failed, error code: 0x00000000.";
  const std::string cut_msg = "Assertion 'file.good()' failed, error code: 0x00000000.";
  struct Case {
    std::string bytes;
    std::string message;
  } cases[] = {
      {handBlock(kNames, 0x12345678), start_msg},
      {handBlock(kNames, params_start_label, params_start_label), end_msg},
      {good.substr(0, good.size() - 2), cut_msg},
      {good.substr(0, good.size() - 101), cut_msg},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.bytes);
    std::istringstream again(c.bytes);
    LbfParams p;
    EXPECT_EQ(messageOf([&] { p.load(in); }), c.message);
    // A second stream of the same bytes is needed because the first was consumed. All these
    // assertion failures carry code 0.
    EXPECT_EQ(codeOf([&] { p.load(again); }), 0u);
  }
}

TEST(LbfParams, HugeCountsFailBeforeAllocating) {
  std::string bytes = handBlock(kNames);
  // The radius count sits after the label, five named ints and the name
  // "max_raio_radius".
  const std::size_t at = 4 + (4 + 15 + 4) + (4 + 16 + 4) + (4 + 15 + 4) + (4 + 8 + 4) + (4 + 10 + 4) + 4 + 15;
  std::int32_t count = 0;
  std::memcpy(&count, bytes.data() + at, 4);
  ASSERT_EQ(count, 2);
  for (std::int32_t bad : {0x7fffffff, -1}) {
    std::memcpy(&bytes[at], &bad, 4);
    std::istringstream in(bytes);
    LbfParams p;
    // Either huge count must throw, whatever the message, instead of reserving that many floats.
    EXPECT_NE(messageOf([&] { p.load(in); }), "<no throw>");
  }
}

TEST(LbfParams, AugmentationCountsBeyondInt32AreRefusedWithoutOverflow) {
  // The three augmentation counts follow the label, each after its name.
  const std::size_t at[3] = {4 + 4 + 15, 4 + (4 + 15 + 4) + 4 + 16, 4 + (4 + 15 + 4) + (4 + 16 + 4) + 4 + 15};
  const std::string good = handBlock(kNames);
  for (int i = 0; i < 3; ++i) {
    std::int32_t v = 0;
    std::memcpy(&v, good.data() + at[i], 4);
    ASSERT_EQ(v, 2 + i);
  }
  // (2^31)^3 does not fit 64 bits either: refused, never wrapped into range.
  for (std::int32_t big : {0x7fffffff, 0x40000000}) {
    std::string bytes = good;
    for (std::size_t a : at) std::memcpy(&bytes[a], &big, 4);
    std::istringstream in(bytes);
    LbfParams p;
    EXPECT_EQ(codeOf([&] { p.load(in); }), 0x6b3e05d4u);
  }
}

TEST(LbfParams, UnsupportedPointCountThrowsRuntimeError) {
  LbfParams p = sample();
  p.num_points = 31;
  std::stringstream buf;
  p.save(buf);
  LbfParams q;
  try {
    q.load(buf);
    FAIL();
  } catch (const utils::rassert::Error&) {
    FAIL() << "library error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "number of points is incorrect!\n");
  }
}

TEST(LbfParams, ClosedStreamsFail) {
  // Default-constructed file streams are not open, so load and save both stop at their first
  // assertion.
  std::ifstream in;
  LbfParams p;
  EXPECT_EQ(messageOf([&] { p.load(in); }),
            "Assertion 'in.is_open() && in.good()' failed, error code: 0x00000000.");
  std::ofstream out;
  EXPECT_EQ(messageOf([&] { sample().save(out); }),
            "Assertion 'out.is_open() && out.good()' failed, error code: 0x00000000.");
}

TEST(LandmarkIdsForCount, TableOfCounts) {
  struct Case {
    int count;
    std::size_t ids;
    int first, last;
    cv::Vec2i eye1, eye2;
  } cases[] = {
      {68, 68, 0, 67, {36, 42}, {42, 48}}, {51, 51, 17, 67, {19, 25}, {25, 31}},
      {48, 48, 0, 47, {14, 15}, {16, 17}}, {37, 37, 0, 36, {14, 15}, {16, 17}},
      {29, 29, 17, 66, {11, 17}, {17, 23}}, {19, 19, 0, 18, {7, 8}, {10, 11}},
  };
  for (const Case& c : cases) {
    const LandmarkIds ids = landmarkIdsForCount(c.count);
    EXPECT_EQ(ids.landmark_ids.size(), c.ids) << c.count;
    EXPECT_EQ(ids.landmark_ids.front(), c.first) << c.count;
    EXPECT_EQ(ids.landmark_ids.back(), c.last) << c.count;
    EXPECT_EQ(ids.eye1_range, c.eye1) << c.count;
    EXPECT_EQ(ids.eye2_range, c.eye2) << c.count;
    EXPECT_EQ(ids.eye_step, 1);
  }
  const std::vector<int> ids29 = landmarkIdsForCount(29).landmark_ids;
  EXPECT_EQ(ids29, (std::vector<int>{17, 19, 21, 22, 24, 26, 27, 29, 31, 33, 35, 36, 37, 38, 39,
                                     40, 41, 42, 43, 44, 45, 46, 47, 48, 51, 54, 57, 62, 66}));
  // Zero, counts not in the table and negatives all throw std::runtime_error with this exact text.
  for (int bad : {0, 50, 31, -1}) {
    EXPECT_THROW(landmarkIdsForCount(bad), std::runtime_error);
    EXPECT_EQ(messageOf([&] { landmarkIdsForCount(bad); }), "number of points is incorrect!\n");
  }
}

}  // namespace
}  // namespace fitter
}  // namespace nyx
