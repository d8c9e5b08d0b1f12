/*
 * Gives the face-attribute interface its failing defaults and provides the shared loader for
 * attribute model files. Each base method throws with its own code, so a subclass that handles one
 * kind of input still answers the other calls with an error. loadAttributeNetwork picks the key
 * for the attribute name, opens the file in binary through a keyed reader and hands that stream to
 * the network loader.
 */
#include "estimators/face_attribute.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "cnn/network_reader.hpp"
#include "inference/model_keys.hpp"
#include "utils/binary_io.hpp"
#include "utils/coded_assertion.hpp"
#include "utils/config_file.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace faceattributes {

FaceAttribute::~FaceAttribute() = default;

void FaceAttribute::estimate(const cv::Mat&, const nyx::fitter::NyxKeyPoints&, bool&, float&, float) {
  throw NYX_ERROR("This is the basic method", 0x59ac1729);
}

void FaceAttribute::estimateEyesByIris(const nyx::fitter::NyxKeyPoints&, const imaget::ImagePtr&,
                                       const cv::RotatedRect&, const nyx::fitter::NyxKeyPoints&, bool&, bool&, float&,
                                       float&, float, float) {
  throw NYX_ERROR("This is the basic method", 0x4383585e);
}

void FaceAttribute::estimateEyes(const imaget::ImagePtr&, const nyx::fitter::NyxKeyPoints&, bool&, bool&, float&,
                                 float&, float) {
  throw NYX_ERROR("This is the basic method", 0x43835851);
}

// Only these two names have a key. Any other name fails the assertion, so loadAttributeNetwork
// works only for these two attributes.
std::pair<std::size_t, const unsigned char*> selectModelKey(const std::string& attribute_name) {
  using nyx::inference::ModelKeyId;
  if (attribute_name == "masked_face")
    return {nyx::inference::kModelKeyLength, nyx::inference::modelKey(ModelKeyId::FACE_ATTRIBUTE_MASK)};
  if (attribute_name == "eyes_openness_v2")
    return {nyx::inference::kModelKeyLength, nyx::inference::modelKey(ModelKeyId::FACE_ATTRIBUTE_EYES_V2)};
  NYX_ASSERT_ANON(false, 0x5134357a);
  return {0, nullptr};
}

cv::Ptr<nyx::cnn::Module> loadAttributeNetwork(const std::string& model_path, const std::string& attribute_name,
                                               const nyx::utils::InferenceSettings& settings,
                                               std::uint32_t open_code) {
  const std::pair<std::size_t, const unsigned char*> key = selectModelKey(attribute_name);
  // errno is cleared before the open and saved right after it, so the message reports the open's
  // own system error and not one left by an earlier call or changed by later steps.
  errno = 0;
  std::ifstream file(model_path, std::ios::binary);
  const int open_errno = errno;
  nyx::utils::binaryio::bifstream bfile(file, key.first, key.second);
  if (!(bfile.is_open() && bfile.good()))
    throw nyx::utils::rassert::Error(
        open_code, "Assertion 'bfile.is_open() && bfile.good()' failed (An error occurred while opening the file: " +
                       model_path + ". System error description: " + nyx::utils::systemErrorText(open_errno) +
                       ". \"\") Error code: " + nyx::utils::codeText(open_code) + ".");
  // The network is read from the keyed stream and not from the raw file, so the bytes are read
  // with the attribute's key applied.
  return nyx::cnn::loadNetwork(bfile, settings);
}

}  // namespace faceattributes
}  // namespace nyx
