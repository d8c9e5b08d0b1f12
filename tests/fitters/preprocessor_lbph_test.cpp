/*
 * Drives PreprocessorLBPH through computeHistograms on a reseeded random texture and on flat
 * images, with grid key points from gridPoints. It checks the descriptor's width, element type and
 * per-cell totals, and the LBPHLayoutRecord list that maps each cell to its columns, area, scale
 * and centre. Failure cases compare the assertion message or error code that messageOf and codeOf
 * capture. The save and load cases write records with save or by hand through saveIntBin, read
 * them back with load, and check that a failed load leaves every setting and the extractor object
 * as they were.
 */
#include "fitters/preprocessors/preprocessor_lbph.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "support/error_capture.hpp"
#include "support/test_paths.hpp"
#include "utils/binary_io.hpp"

using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::preprocessors::LBPHLayoutRecord;
using nyx::preprocessors::PreprocessorLBPH;

namespace {

// count points on a grid of the given step, columns per row.
nyx::fitter::NyxKeyPoints gridPoints(int count, int per_row, double step, double origin) {
  // Point i sits at column i % per_row and row i / per_row. With 21 points, 5 per row, step 30 and
  // origin 40, point 6 lands at (70, 70) and point 20 at (40, 160).
  nyx::fitter::NyxKeyPoints key_points;
  for (int i = 0; i < count; ++i) {
    nyx::fitter::NyxKeyPoints::Point p;
    p.x = origin + (i % per_row) * step;
    p.y = origin + (i / per_row) * step;
    key_points.points.push_back(p);
  }
  return key_points;
}

imaget::ImagePtr texturedImage() {
  cv::Mat gray(220, 220, CV_8UC1);
  // Resetting the RNG state before each fill makes every call return the same pixels. The first
  // test relies on this when it compares two separately built images. randu's upper bound is
  // exclusive, so values run from 0 to 255.
  cv::theRNG().state = 99;
  cv::randu(gray, 0, 256);
  return imaget::makeImageFromMat(gray, false, false);
}

std::string tempPath(const char* name) { return lumivex_test::makeTempDir() + "/" + name; }

}  // namespace

TEST(PreprocessorLBPHTest, UniformDescriptorOf21Points) {
  // Uniform patterns and square roots are on, and the other parameters stay at the constructor's
  // defaults.
  const PreprocessorLBPH lbph(true, true);
  // The layout starts with three records. The size check below shows that computeHistograms sets
  // it to one record per cell instead of adding to it.
  std::vector<LBPHLayoutRecord> layout(3);
  const cv::Mat descriptor = lbph.computeHistograms(texturedImage(), gridPoints(21, 5, 30, 40), &layout);
  ASSERT_EQ(descriptor.rows, 1);
  // 84960 columns are 1440 cells of 59 uniform-pattern bins each.
  ASSERT_EQ(descriptor.cols, 84960);
  ASSERT_EQ(descriptor.type(), CV_32FC1);
  ASSERT_EQ(layout.size(), 84960u / 59);
  // Every cell holds 100 counts: the squares of its square roots sum to 100.
  for (std::size_t i = 0; i < layout.size(); ++i) {
    const cv::Rect& r = layout[i].columns;
    // Each record's column range is the next 59 columns of the single descriptor row, so records
    // and cells come in the same order.
    ASSERT_EQ(r, cv::Rect(static_cast<int>(i) * 59, 0, 59, 1));
    double total = 0;
    // The bins hold square roots of counts, so squaring and summing recovers the cell's count. The
    // 1e-3 tolerance covers float rounding.
    for (int c = r.x; c < r.x + r.width; ++c) total += descriptor.at<float>(0, c) * descriptor.at<float>(0, c);
    ASSERT_NEAR(total, 100.0, 1e-3) << i;
  }
  // Area, then scale, then landmark, then cell row and column.
  EXPECT_EQ(layout[0].area_index, 0);
  EXPECT_EQ(layout[0].scale_index, 0);
  // Index 16 starts the second landmark and is still in area 0.
  EXPECT_EQ(layout[16].area_index, 0);
  // Area 0 holds six landmarks per scale: after 6 × 16 records the scale moves to 1.
  EXPECT_EQ(layout[6 * 16].scale_index, 1);
  // After five scales of 96 records (480 in all), area 1 begins.
  EXPECT_EQ(layout[6 * 16 * 5].area_index, 1);
  EXPECT_EQ(layout.back().area_index, 3);
  EXPECT_EQ(layout.back().scale_index, 4);
  // Point 6 is anchor A of area 0, mapped onto (-15, 0): its first cell's
  // centre is ((-2 + 0.5) * 10 - 15) / 30.
  EXPECT_NEAR(layout[0].x, -1.0f, 1e-4);
  // The anchor's row offset is zero, so y is ((-2 + 0.5) * 10 + 0) / 30 = -0.5.
  EXPECT_NEAR(layout[0].y, -0.5f, 1e-4);
  // Record 1 is one cell to the right: ((-1 + 0.5) * 10 - 15) / 30 = -2/3.
  EXPECT_NEAR(layout[1].x, -2.0f / 3.0f, 1e-4);
  // Record 4 opens the second cell row, so a row holds four cells: y = ((-1 + 0.5) * 10) / 30 =
  // -1/6.
  EXPECT_NEAR(layout[4].y, -1.0f / 6.0f, 1e-4);
  // The slot operation is the same descriptor.
  EXPECT_EQ(cv::norm(lbph.preprocess(texturedImage(), gridPoints(21, 5, 30, 40)), descriptor, cv::NORM_INF), 0);
}

TEST(PreprocessorLBPHTest, CountsOf47Points) {
  // Without uniform patterns or square roots, each cell has 256 bins of raw 8-bit counts.
  const PreprocessorLBPH lbph(false, false);
  const cv::Mat descriptor = lbph.computeHistograms(texturedImage(), gridPoints(47, 7, 25, 30));
  // 491520 / 256 = 1920 cells for the 47-point layout, against 1440 for 21 points.
  ASSERT_EQ(descriptor.cols, 491520);
  ASSERT_EQ(descriptor.type(), CV_8UC1);
  for (int cell = 0; cell < descriptor.cols / 256; ++cell)
    ASSERT_EQ(cv::sum(descriptor(cv::Rect(cell * 256, 0, 256, 1)))[0], 100) << cell;
}

TEST(PreprocessorLBPHTest, SqrtOfASingleCode) {
  // The image is flat at 90. The grid below, with origin 140, spans 140 to 260 and keeps every
  // cell well inside it.
  const auto flat = imaget::makeImageFromMat(cv::Mat(400, 400, CV_8UC1, cv::Scalar(90)), false, false);
  // One scale and cells from 0 to 1, so each landmark contributes a single 10-pixel cell.
  const PreprocessorLBPH lbph(true, true, 1.0f, 0.8f, 1, 10, 0, 1);
  const cv::Mat descriptor = lbph.computeHistograms(flat, gridPoints(21, 5, 30, 140));
  // 18 cells, one per landmark entry across all areas at the single scale.
  ASSERT_EQ(descriptor.cols, 59 * 18);
  // The cells lie inside the image: code 0, uniform bin 1, sqrt(100) = 10.
  for (int cell = 0; cell < 18; ++cell) {
    EXPECT_EQ(descriptor.at<float>(0, cell * 59 + 1), 10.0f);
    // Bin 0 stays empty because no pixel gets another code.
    EXPECT_EQ(descriptor.at<float>(0, cell * 59), 0.0f);
  }
}

TEST(PreprocessorLBPHTest, Failures) {
  const PreprocessorLBPH lbph(true, false);
  const auto image = texturedImage();
  // 68 points select no areas, and the assertion carries its own nonzero code.
  EXPECT_EQ(messageOf([&] { lbph.computeHistograms(image, gridPoints(68, 8, 10, 20)); }),
            "Assertion 'areas_count > 0' failed, error code: 0xcd304289.");
  EXPECT_EQ(messageOf([&] { lbph.computeHistograms(nullptr, gridPoints(21, 5, 30, 40)); }),
            "Assertion 'source' failed, error code: 0x00000000.");
  const auto flat = imaget::makeImageFromMat(cv::Mat(220, 220, CV_8UC1, cv::Scalar(90)), false, false);
  for (bool use_sqrt : {false, true}) {
    // Cell size 16 on a flat image puts 16 × 16 = 256 pixels of one code into a single bin, past
    // the asserted limit of 255. This happens in both the raw and the square-root mode.
    const PreprocessorLBPH big_cells(true, use_sqrt, 1.0f, 0.8f, 5, 16, -2, 2);
    EXPECT_EQ(messageOf([&] { big_cells.computeHistograms(flat, gridPoints(21, 5, 30, 40)); }),
              "Assertion 'value >= 0 && value < 256' failed, error code: 0x00000000.");
  }
  // Area index 4 of a 21-point layout is refused with a code, while area 3 has the factor 50.
  EXPECT_EQ(codeOf([] { PreprocessorLBPH::areaSizeFactor(21, 4); }), 0xc4864e2du);
  EXPECT_EQ(PreprocessorLBPH::areaSizeFactor(21, 3), 50.0f);
  // Coincident anchors put the other points far from the patch centre.
  auto collapsed = gridPoints(21, 5, 30, 40);
  collapsed.points[8] = collapsed.points[6];
  // The tiny offset keeps the two points distinct while bringing their separation close to zero.
  collapsed.points[8].x += 1e-4;
  EXPECT_EQ(codeOf([&] { lbph.computeHistograms(image, collapsed); }), 0x7c1d53a2u);
  // A cell size of 1 << 20 fails with a code different from the collapsed-anchor one.
  const PreprocessorLBPH huge(true, false, 1.0f, 0.8f, 1 << 20, 10, -2, 2);
  EXPECT_EQ(codeOf([&] { huge.computeHistograms(image, gridPoints(21, 5, 30, 40)); }), 0x5b2e91c4u);
}

TEST(PreprocessorLBPHTest, SaveAndLoad) {
  const std::string path = tempPath("lbph_record.bin");
  {
    // Every field differs from what the target object is built with, so each check below sees a
    // loaded value.
    const PreprocessorLBPH saved(false, true, 1.5f, 0.75f, 3, 8, -1, 3);
    std::ofstream out(path, std::ios::binary);
    saved.save(out);
  }
  PreprocessorLBPH loaded(true, false);
  {
    std::ifstream in(path, std::ios::binary);
    loaded.load(in);
  }
  EXPECT_FALSE(loaded.useUniformPatterns());
  EXPECT_TRUE(loaded.useSqrt());
  EXPECT_EQ(loaded.scaleStart(), 1.5f);
  EXPECT_EQ(loaded.scaleStep(), 0.75f);
  EXPECT_EQ(loaded.scalesCount(), 3);
  EXPECT_EQ(loaded.cellSize(), 8);
  EXPECT_EQ(loaded.cellBegin(), -1);
  EXPECT_EQ(loaded.cellEnd(), 3);
  EXPECT_EQ(loaded.extractor()->binsCount(), 256);

  // Writes each word as a 32-bit integer through saveIntBin, replacing the file's content.
  auto writeInts = [&](std::initializer_list<std::uint32_t> values) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::uint32_t v : values) nyx::utils::binaryio::saveIntBin(static_cast<std::int32_t>(v), out);
  };
  // Start word, uniform and square-root flags of 1, then the end word. The remaining settings come
  // back as the values checked below.
  writeInts({0xe8a98b87u, 1, 1, 0x3ff09607u});
  {
    std::ifstream in(path, std::ios::binary);
    loaded.load(in);
  }
  EXPECT_TRUE(loaded.useUniformPatterns());
  EXPECT_TRUE(loaded.useSqrt());
  EXPECT_EQ(loaded.scaleStart(), 1.0f);
  EXPECT_EQ(loaded.scaleStep(), 0.8f);
  EXPECT_EQ(loaded.scalesCount(), 5);
  EXPECT_EQ(loaded.cellSize(), 10);
  EXPECT_EQ(loaded.cellBegin(), -2);
  EXPECT_EQ(loaded.cellEnd(), 2);
  EXPECT_EQ(loaded.extractor()->binsCount(), 59);
}

TEST(PreprocessorLBPHTest, FailedLoadKeepsThePreprocessor) {
  const std::string path = tempPath("lbph_bad.bin");
  // The first case is a full record whose last word is one above the expected end label. The
  // second is the short form with a wrong end label, and the third an unknown start label.
  const struct {
    std::vector<std::uint32_t> ints;
    const char* message;
  } cases[] = {
      {{0x16ed03e8u, 0, 0, 0x40000000u, 0x3f000000u, 2, 4, -1u, 1, 0x0e5d4c86u},
       "Assertion 'nyx::utils::binaryio::loadIntBin(file) == 0x0e5d4c85' failed, error code: 0x00000000."},
      {{0xe8a98b87u, 0, 0, 0x3ff09608u},
       "Assertion 'nyx::utils::binaryio::loadIntBin(file) == 0x3ff09607' failed, error code: 0x00000000."},
      {{0x12345678u}, "Assertion 'start_label == 0x16ed03e8' failed, error code: 0x00000000."},
  };
  for (const auto& c : cases) {
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      for (std::uint32_t v : c.ints) nyx::utils::binaryio::saveIntBin(static_cast<std::int32_t>(v), out);
    }
    // Non-default settings, so a load that applied part of a record would show in the checks.
    PreprocessorLBPH lbph(true, true, 1.25f, 0.5f, 2, 6, -1, 1);
    // Holding the extractor pointer lets the last check tell whether load replaced it.
    const auto extractor = lbph.extractor();
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(messageOf([&] { lbph.load(in); }), c.message);
    EXPECT_TRUE(lbph.useUniformPatterns());
    EXPECT_TRUE(lbph.useSqrt());
    EXPECT_EQ(lbph.scaleStart(), 1.25f);
    EXPECT_EQ(lbph.scaleStep(), 0.5f);
    EXPECT_EQ(lbph.scalesCount(), 2);
    EXPECT_EQ(lbph.cellSize(), 6);
    EXPECT_EQ(lbph.cellBegin(), -1);
    EXPECT_EQ(lbph.cellEnd(), 1);
    EXPECT_EQ(lbph.extractor().get(), extractor.get());
  }
  PreprocessorLBPH lbph(true, true);
  // Default-constructed streams are not open, so load and save both fail the stream assertion.
  std::ifstream closed;
  EXPECT_EQ(messageOf([&] { lbph.load(closed); }),
            "Assertion 'file.is_open() && file.good()' failed, error code: 0x00000000.");
  std::ofstream closed_out;
  EXPECT_EQ(messageOf([&] { lbph.save(closed_out); }),
            "Assertion 'file.is_open() && file.good()' failed, error code: 0x00000000.");
  std::remove(path.c_str());
}
