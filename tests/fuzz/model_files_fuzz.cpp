// Model files of the estimators, detectors and fitters, each through its own
// loader (deciphered with its family's key where the file is enciphered),
// and the model-key file. The first byte picks the loader; the rest is the
// file:
//    0 age or gender analyser         7 RetinaFace detector core
//    1 emotions analyser              8 ULD detector core
//    2 face quality model             9 LBF detector (then one detection)
//    3 face attribute network        10 infrared liveness model
//      (mask, eyes openness)         11 2D liveness model (v2)
//    4 CNN fitter network (id 0..2)  12 quality model networks (v1)
//    5 iris fitter                   13 model-key file (every key read back)
//    6 BLF detector core
// Each loader reads the whole file before it returns; what it builds is
// released before the next input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>

#include <opencv2/core.hpp>

#include "detectors/blf_cnn_detector.hpp"
#include "detectors/lbf_detector.hpp"
#include "detectors/retinaface_cnn_detector.hpp"
#include "detectors/uld_cnn_detector.hpp"
#include "estimators/face_analyser.hpp"
#include "estimators/face_attribute.hpp"
#include "estimators/face_quality_model.hpp"
#include "estimators/ir_liveness_model.hpp"
#include "estimators/liveness_2d_model_v2.hpp"
#include "estimators/quality_model.hpp"
#include "fitters/fitter_model_loading.hpp"
#include "fitters/iris_fitter.hpp"
#include "fuzz_input.hpp"
#include "inference/model_keys.hpp"
#include "utils/image_t.hpp"
#include "utils/inference_settings.hpp"

namespace {

void loadOne(int kind, int variant, const std::string& path) {
  const nyx::utils::InferenceSettings settings;
  switch (kind) {
    case 0: {
      std::ifstream file(path, std::ios::binary);
      nyx::analysis::FaceAnalyser_CNN analyser;
      analyser.load(file);
      break;
    }
    case 1: {
      std::ifstream file(path, std::ios::binary);
      nyx::analysis::FaceEmotionAnalyser_CNN analyser;
      analyser.load(file);
      break;
    }
    case 2: {
      std::ifstream file(path, std::ios::binary);
      FaceQualityModel model;
      model.load(file);
      break;
    }
    case 3:
      (void)nyx::faceattributes::loadAttributeNetwork(path, variant % 2 ? "masked_face" : "eyes_openness_v2",
                                                       settings, 0x1);
      break;
    case 4:
      (void)nyx::fitter::loadFitterNetwork(path, variant % 3, settings, {0x1, 0x2, 0x3, 0x4});
      break;
    case 5: {
      nyx::fitter::IrisFitter fitter(2, path, settings, variant % 2 != 0);
      break;
    }
    case 6:
      (void)nyx::detector::loadBlfDetector({path, variant % 2 ? "blf-front" : "blf-back", settings});
      break;
    case 7: {
      nyx::detector::RetinafaceModelKey key;
      key.path = path;
      key.key_id = "refa-a";
      key.settings = settings;
      (void)nyx::detector::loadRetinafaceDetector(key);
      break;
    }
    case 8: {
      static const char* const parts[3] = {"uld-part1", "uld-part2", "uld-part3"};
      (void)nyx::detector::loadUldDetector({path, parts[variant % 3], settings});
      break;
    }
    case 9: {
      static const imaget::ImagePtr image =
          imaget::makeImageFromMat(cv::Mat(60, 80, CV_8UC1, cv::Scalar(128)), false, false);
      const cv::Ptr<nyx::detector::FaceDetector> detector = nyx::lbf_detector_loader::load_lbf_detector(path);
      nyx::LbfDetectorParams params;
      params.min_size = cv::Size(24, 24);
      if (detector) (void)detector->detect(image, params, cv::Mat());
      break;
    }
    case 10:
      nyx::IRLivenessModel(path, "ir_liveness_model", settings, 0.5f);
      break;
    case 11:
      nyx::Liveness2DModelV2(path, "liveness_2d_v2", settings);
      break;
    case 12:
      nyx::QualityModelV1(path, path, settings);
      break;
    default: {
      setenv("LUMIVEX_MODEL_KEYS_FILE", path.c_str(), 1);
      try {
        nyx::inference::reloadModelKeys();
        unsigned sum = 0;
        for (std::size_t id = 0; id < static_cast<std::size_t>(nyx::inference::ModelKeyId::COUNT); ++id)
          sum += nyx::inference::modelKey(static_cast<nyx::inference::ModelKeyId>(id))[id % 128];
        (void)sum;
      } catch (...) {
        unsetenv("LUMIVEX_MODEL_KEYS_FILE");
        nyx::inference::reloadModelKeys();
        throw;
      }
      unsetenv("LUMIVEX_MODEL_KEYS_FILE");
      nyx::inference::reloadModelKeys();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int kind = data[0] % 14;
  const int variant = data[0] / 14;
  try {
    loadOne(kind, variant, lumivex_fuzz::inputFile(data + 1, size - 1));
  } catch (const std::exception&) {
  }
  return 0;
}
