#pragma once
// The RC4 keys of the enciphered model families: one 128-byte block per
// family, kept in one table. The built-in table can be replaced as a whole by
// a key file named in the environment variable LUMIVEX_MODEL_KEYS_FILE (the
// blocks concatenated in table order), so a distributor can use its own keys.
// Keys are never logged, printed or written into a Context.
#include <cstddef>

namespace nyx {
namespace inference {

constexpr std::size_t kModelKeyLength = 128;
constexpr std::size_t kBackBoneKeyCount = 8;
constexpr std::size_t kHeadBoneKeyCount = 16;
// The CNN landmark fitters, one block per fitter id 0 to 2.
constexpr std::size_t kCnnFitterKeyCount = 3;
// The enciphered recognizer model parts, one block per key index.
constexpr std::size_t kRecognizerPartKeyCount = 76;

enum class ModelKeyId : std::size_t {
  BODY_DETECTION,
  OBJECT_DETECTION_YOLOXL,
  HEAD_DETECTION,
  HAND_DETECTION,
  MESH_FITTER,
  FDA_FITTER,
  BLF_DETECTION,
  ULD_DETECTION,
  YOLOX_DETECTION,
  HPE_RESNET,
  GESTURE,
  EMOTIONS,
  GLASSES,
  EYE_OPENNESS,
  TOTAL_QUALITY,
  BODY_REIDENTIFICATION,
  LIVENESS_BASE,
  LIVENESS_CB1,
  LIVENESS_CB2,
  LIVENESS_PAD,
  FACE_DETECTION_V1,
  FACE_DETECTION_V2_V3,
  FACE_DETECTION_V4,
  AGE_V1,
  AGE_V2,
  GENDER_V1,
  GENDER_V2,
  GENDER_V3,
  MASK_V1,
  MASK_V2,
  FITTER_V2,
  PAD_ESTIMATION_V1,
  PAD_ESTIMATION_V2,
  PAD_ESTIMATION_V3,
  PAD_ESTIMATION_V4,
  PAD_ESTIMATION_V5,
  PAD_ESTIMATION_V6,
  LIVENESS_ENSEMBLE_V1,
  LIVENESS_ENSEMBLE_V2,
  LIVENESS_ENSEMBLE_V3,
  // The liveness models of the object interface: "ir_liveness_model" and
  // "liveness_2d_v2", one after the other.
  IR_LIVENESS_MODEL,
  LIVENESS_2D_V2,
  // The face attribute networks: "masked_face" and "eyes_openness_v2".
  FACE_ATTRIBUTE_MASK,
  FACE_ATTRIBUTE_EYES_V2,
  BACKBONE_FIRST,
  HEADBONE_FIRST = BACKBONE_FIRST + kBackBoneKeyCount,
  CNN_FITTER_FIRST = HEADBONE_FIRST + kHeadBoneKeyCount,
  // Face detector cores, by their key ids: "refa-a", "blf-front",
  // "blf-back", "uld-part1", "uld-part2", "uld-part3".
  RETINAFACE_DETECTOR = CNN_FITTER_FIRST + kCnnFitterKeyCount,
  BLF_DETECTOR_FRONT,
  BLF_DETECTOR_BACK,
  ULD_DETECTOR_PART1,
  ULD_DETECTOR_PART2,
  ULD_DETECTOR_PART3,
  // The second age model of the age-gender estimator ("age_model_second").
  AGE_MODEL_SECOND,
  // Recognizer model parts, by key index 0 to 75.
  RECOGNIZER_PART_FIRST,
  COUNT = RECOGNIZER_PART_FIRST + kRecognizerPartKeyCount,
};

// The 128-byte key of a family (the override file's when one is set).
const unsigned char* modelKey(ModelKeyId id);
// The block at position `index` of a family table starting at `first`.
const unsigned char* modelKeyAt(ModelKeyId first, std::size_t index);

// Reads the override file again (for tests and for a process that changes
// the variable); an empty or unset variable selects the built-in table.
void reloadModelKeys();

}  // namespace inference
}  // namespace nyx
