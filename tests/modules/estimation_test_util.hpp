#pragma once
// Requests and configurations of the estimation block tests, over the models
// tests/support/make_onnx_models.py writes (est_*). The est_mean_c0 network
// gives the mean of its input's channel 0: a float image of value v is
// normalised to 2 v - 1, so a crop of a constant region gives exactly that.
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "data/context.hpp"
#include "data/image_blob.hpp"
#include "modules/block_test_util.hpp"

namespace estimation_test {

using nyx::data::context::v2::Context;

inline Context config(const std::string& model, long version = -1) {
  Context c = block_test::blockConfig(model);
  if (version >= 0) c["model_version"] = version;
  return c;
}

inline Context withImage(const cv::Mat& image) {
  Context r;
  nyx::data::cvMatToBsm(r["image"], image, true);
  return r;
}

// A constant float image of value v.
inline Context floatRequest(float v, int side = 8) { return withImage(cv::Mat(side, side, CV_32FC3, cv::Scalar::all(v))); }

inline Context numbers(const std::vector<double>& values) {
  Context array;
  for (double v : values) array.push_back(v);
  return array;
}

inline Context face(const std::vector<double>& bbox) {
  Context o;
  o["bbox"] = numbers(bbox);
  o["keep"] = std::string("kept");
  return o;
}

inline Context point(double x, double y) {
  Context p;
  p["proj"] = numbers({x, y});
  return p;
}

// A 64 x 64 float image whose columns 0..47 hold `eyes` and 48..63 `box`,
// with one face whose "bbox" covers columns 48..63 and whose eye and mouth
// points lie in the left part: crop type 0 sees `box`, crop type 1 `eyes`.
inline Context eyesApartFromBox(float eyes, float box) {
  cv::Mat image(64, 64, CV_32FC3, cv::Scalar::all(eyes));
  image(cv::Rect(48, 0, 16, 64)).setTo(cv::Scalar::all(box));
  Context r = withImage(image);
  Context f = face({0.75, 0.0, 1.0, 1.0});
  f["keypoints"]["left_eye"] = point(0.15, 0.3);
  f["keypoints"]["right_eye"] = point(0.35, 0.3);
  f["keypoints"]["mouth"] = point(0.25, 0.6);
  r["objects"].push_back(f);
  return r;
}

// A 24 x 8 float image of three 8 x 8 squares of values a, b, c, with one
// face over each square.
inline Context threeFaces(float a, float b, float c) {
  cv::Mat image(8, 24, CV_32FC3, cv::Scalar::all(a));
  image(cv::Rect(8, 0, 8, 8)).setTo(cv::Scalar::all(b));
  image(cv::Rect(16, 0, 8, 8)).setTo(cv::Scalar::all(c));
  Context r = withImage(image);
  for (int i = 0; i < 3; ++i) r["objects"].push_back(face({i / 3.0, 0.0, (i + 1) / 3.0, 1.0}));
  return r;
}

}  // namespace estimation_test
