/*
 * Loads an enciphered age network and turns a face image into an age in years. The constructor
 * picks the key for the model name and reads the network through a keyed binary stream. preprocess
 * aligns a 112 x 112 BGR crop by the key points and keeps it together with a 0..1 float copy.
 * estimateAge feeds that float copy to runNetwork, so preprocess must run first for each image.
 */
#include "estimators/age_gender_v2.hpp"

#include <cmath>
#include <cstring>
#include <fstream>

#include <opencv2/imgproc.hpp>

#include "cnn/network_reader.hpp"
#include "cnn/tensor.hpp"
#include "inference/model_keys.hpp"
#include "utils/binary_io.hpp"
#include "utils/crop_by_fda.hpp"
#include "utils/error.hpp"
#include "utils/inference_settings.hpp"

namespace nyx {

std::int32_t AgeGenderV2::getModelKey(const std::string& model_name, const unsigned char*& key) {
  // Only the name age_model_second has a key; any other name fails here.
  NYX_ASSERT_ANON(model_name == "age_model_second", 0x9fe076b);
  key = inference::modelKey(inference::ModelKeyId::AGE_MODEL_SECOND);
  return static_cast<std::int32_t>(inference::kModelKeyLength);
}

AgeGenderV2::AgeGenderV2(const std::string& model_path, const std::string& model_name) {
  const unsigned char* key = nullptr;
  const std::int32_t key_length = getModelKey(model_name, key);
  std::ifstream file(model_path, std::ios::in | std::ios::binary);
  utils::binaryio::bifstream stream(file, static_cast<std::size_t>(key_length), key);
  NYX_ASSERT_ANON(stream.is_open() && stream.good(), 0xe21001ba);
  _network = cnn::loadNetwork(stream, utils::InferenceSettings());
  file.close();
}

void AgeGenderV2::preprocess(const cv::Mat& image, const nyx::fitter::NyxKeyPoints& key_points) {
  cv::Mat img = image;
  if (img.type() == CV_8UC1) cv::cvtColor(image, img, cv::COLOR_GRAY2BGR);
  NYX_ASSERT(img.type() == CV_8UC3, 0x10b2115c);
  cv::Mat transform;
  _crop = crop_by_fda::cropFromKeyPoints(img, key_points, input_size, crop_by_fda::FACE_CROP_INSIGHTFACE, transform,
                                         true, 1);
  // Scaling by 1/255 maps 8-bit values 0..255 to floats 0..1.
  _crop.convertTo(_crop_float, CV_32FC3, 0.00392156862745098, 0);
}

float AgeGenderV2::estimateAge() { return runNetwork(_network, _crop_float); }

float AgeGenderV2::runNetwork(const cv::Ptr<nyx::cnn::Module>& network, const cv::Mat& img) {
  cnn::Tensor input(network->input_size());
  NYX_ASSERT(img.rows == input_size && img.cols == input_size, 0x7cbeaece);
  NYX_ASSERT(img.type() == CV_32FC3, 0xd5071b55);
  NYX_ASSERT(img.isContinuous(), 0x2b9beda5);
  // The copy below reads channels x rows x cols floats of the image: the
  // network must take exactly the 3 x 112 x 112 crop.
  NYX_ASSERT_T(network->input_size() == cnn::Size(3, input_size, input_size),
               "network->input_size() == cnn::Size(3, input_size, input_size)", 0x5b1e7c42);
  // The float crop's interleaved pixels are copied into the tensor as they lie. The asserts above
  // make the sizes match at 3 x 112 x 112 floats.
  std::memcpy(input.data(), img.ptr<float>(), static_cast<std::size_t>(input.size().total()) * sizeof(float));
  cnn::Tensor output;
  network->forward(input, output, nullptr);
  // The first output value is taken as the age, and a NaN or infinite value is refused.
  const float age = output.data()[0];
  NYX_ASSERT_T(std::isfinite(age), "std::isfinite(age)", 0x7f3ac2d1);
  return age;
}

}  // namespace nyx
