/*
 * Builds the quality assessor from the directory named by quality_dir. It grades a sample by
 * assessing the sample's grey picture inside the face box, clipped to the image.
 */
#include "estimators/quality_estimator_one.hpp"

#include <algorithm>

#include "estimators/estimator_ini.hpp"
#include "utils/error.hpp"

namespace zorb {
namespace lumivex {

QualityEstimatorOne::QualityEstimatorOne(const cv::FileStorage& file_storage, const std::string& data_root) {
  const std::string quality_dir = readIniString(file_storage, "quality_dir");
  NYX_ASSERT_D(!quality_dir.empty(), 0x8c4f2a29,
               "error creating QualityEstimatorOne: quality_dir not specified" << " ");
  // The directory is data_root followed directly by quality_dir; an assessor that ends up empty
  // fails the check below.
  assessor = cv::makePtr<nyx::QualAssess>(data_root + quality_dir);
  NYX_ASSERT_TD(!assessor->empty(), "!_quality_estimator_one->empty()", 0x0e951759,
                "error creating QualityEstimatorOne: quality_dir was wrong" << " ");
}

QualityEstimator::Quality QualityEstimatorOne::estimate(const RawSample& sample) {
  const cv::Mat image = sample.image()->getGray();
  const cv::Rect box = sample.rotatedRect().boundingRect();
  const int x0 = std::max(box.x, 0);
  const int y0 = std::max(box.y, 0);
  const int x1 = std::min(box.x + box.width, image.cols);
  const int y1 = std::min(box.y + box.height, image.rows);
  // A 50x50 box at (-10, 0) on a 640x480 picture clips to (0, 0, 40, 50); a box wholly outside the
  // picture leaves an empty rectangle.
  const cv::Rect clipped = (x1 - x0 > 0 && y1 - y0 > 0) ? cv::Rect(x0, y0, x1 - x0, y1 - y0) : cv::Rect(0, 0, 0, 0);
  nyx::QualAssessResult result{};
  const bool success = assessor->assess(image, clipped, cv::Size(120, 120), &result);
  // A failed assessment throws instead of returning grades.
  NYX_ASSERT(success, 0x16ccda57);
  Quality quality{};
  quality.lighting = result.lighting;
  quality.noise = result.noise;
  quality.blur = result.blur;
  quality.flare = result.flare;
  return quality;
}

}  // namespace lumivex
}  // namespace zorb
