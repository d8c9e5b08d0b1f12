/*
 * Default bodies of the extractor interface, which throw for inverse extraction and persistence,
 * plus a pass-through extractor and a check that a list of matrices agrees in size and type.
 */
#include "fitters/preprocessors/features_extractor.hpp"

#include "utils/error.hpp"

namespace nyx {
namespace preprocessors {

cv::Mat FeaturesExtractor::inverseExtract(const cv::Mat&) const {
  throw NYX_ERROR("FeaturesExtractor::inverseExtract not implemented.", 0x00000000);
}

void FeaturesExtractor::saveToXMLFile(const std::string&) const {
  throw NYX_ERROR("FeaturesExtractor::saveToXMLFile not implemented", 0x00000000);
}

void FeaturesExtractor::save(std::ostream&) const {
  throw NYX_ERROR("FeaturesExtractor::save not implemented", 0x00000000);
}

void FeaturesExtractor::load(std::istream&) { throw NYX_ERROR("FeaturesExtractor::load not implemented", 0x00000000); }

FeaturesExtractor::~FeaturesExtractor() = default;

cv::Mat FeaturesExtractorDummy::extract(const cv::Mat& image) const {
  // A matrix with gaps between its rows cannot be reshaped in place.
  const cv::Mat continuous = image.isContinuous() ? image : image.clone();
  // reshape(1, 1) keeps the element count and folds the channels into one row: a 2 x 3
  // three-channel image becomes 1 x 18.
  cv::Mat row = continuous.reshape(1, 1);
  // When no clone was made above, the row still views the caller's buffer, so it is cloned here; a
  // row taken from the earlier clone is already separate.
  if (row.data == image.data || row.u == image.u) row = row.clone();
  return row;
}

cv::Ptr<FeaturesExtractor> createFeaturesExtractorDummy() { return cv::makePtr<FeaturesExtractorDummy>(); }

bool haveSameSizeAndType(const std::vector<cv::Mat>& matrices) {
  if (matrices.empty()) return false;
  const cv::Mat& first = matrices.front();
  for (const cv::Mat& m : matrices) {
    // An empty or data-less matrix makes the whole check false even when the others match; the
    // first matrix is compared with itself.
    if (!m.data || m.total() == 0) return false;
    if (m.rows != first.rows || m.cols != first.cols || m.type() != first.type()) return false;
  }
  return true;
}

}  // namespace preprocessors
}  // namespace nyx
