#pragma once
// Feature extractors: an 8-bit gray image in, a feature row out.
#include <vector>

#include <opencv2/core.hpp>

namespace nyx {
namespace preprocessors {

class FeaturesExtractor {
 public:
  virtual cv::Mat extract(const cv::Mat& image) const = 0;
  // No extractor provides these; they fail with code 0.
  virtual cv::Mat inverseExtract(const cv::Mat& features) const;
  virtual void saveToXMLFile(const std::string& path) const;
  virtual void save(std::ostream& file) const;
  virtual void load(std::istream& file);
  virtual ~FeaturesExtractor();
};

// The input's elements as one row of one channel, always in data of its own.
class FeaturesExtractorDummy : public FeaturesExtractor {
 public:
  cv::Mat extract(const cv::Mat& image) const override;
};

cv::Ptr<FeaturesExtractor> createFeaturesExtractorDummy();

// True when the list is not empty and every matrix has data, elements, and
// the rows, columns and type of the first.
bool haveSameSizeAndType(const std::vector<cv::Mat>& matrices);

}  // namespace preprocessors
}  // namespace nyx
