/*
 * Default bodies for the preprocessor interface: every operation throws std::runtime_error, so a
 * subclass overrides only what it supports and calls to anything else fail at once. The destructor
 * is virtual and defaulted, so deleting through the base is allowed.
 */
#include "fitters/preprocessors/i_preprocessor.hpp"

#include <stdexcept>

namespace nyx {
namespace preprocessors {

cv::Mat IPreprocessor::preprocess(const imaget::ImagePtr&, const cv::Point2d&, const cv::Point2d&) const {
  throw std::runtime_error("preprocess(ImageT, point, point) not implemented.");
}

cv::Mat IPreprocessor::preprocess(const imaget::ImagePtr&, const nyx::fitter::NyxKeyPoints&) const {
  throw std::runtime_error("preprocess(ImageT, keypoints) not implemented.");
}

IPreprocessor::~IPreprocessor() = default;

void IPreprocessor::save(std::ofstream&) const { throw std::runtime_error("IPreprocessor::save not implemented."); }

void IPreprocessor::load(std::ifstream&) { throw std::runtime_error("IPreprocessor::load not implemented."); }

}  // namespace preprocessors
}  // namespace nyx
