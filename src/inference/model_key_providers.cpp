/*
 * Implements the key providers declared in the header. Each writes a pointer into the model key
 * table and the length kModelKeyLength into its two out-parameters. The block comes from a fixed
 * id, from a switch on the model version, or from the version used as an index into a run of
 * blocks. Every lookup goes through modelKey or modelKeyAt, so an override key file named in the
 * environment applies here too. A version that a by-version provider does not know leaves both
 * outputs as the caller set them, while the indexed providers fail an assertion instead.
 */
#include "inference/model_key_providers.hpp"

#include "inference/model_keys.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace inference {
namespace key_providers {

namespace {

// The length is the same for every id because the table is one run of kModelKeyLength-byte blocks,
// so only the pointer depends on id.
void give(std::int32_t& key_len, const unsigned char*& key_data, ModelKeyId id) {
  key_data = modelKey(id);
  key_len = static_cast<std::int32_t>(kModelKeyLength);
}

// version counts from 0. With first = BACKBONE_FIRST and count 8, version 3 gives the block at
// BACKBONE_FIRST + 3. Version 8 or -1 fails the assertion instead of reaching into the blocks of
// the next family.
void indexed(std::int32_t& key_len, const unsigned char*& key_data, std::int32_t version, ModelKeyId first,
             std::size_t count) {
  NYX_ASSERT_ANON_D(version >= 0 && static_cast<std::size_t>(version) < count, 0x44d0a6b3,
                    "no model key for model_version " << version);
  key_data = modelKeyAt(first, static_cast<std::size_t>(version));
  key_len = static_cast<std::int32_t>(kModelKeyLength);
}

}  // namespace

// Defines a provider that ignores the version and always gives the single block of id, so any
// model_version of these families gets the same key.
#define LUMIVEX_FIXED_PROVIDER(name, id)                                           \
  void name(std::int32_t& key_len, const unsigned char*& key_data, std::int32_t) { \
    give(key_len, key_data, ModelKeyId::id);                                       \
  }

LUMIVEX_FIXED_PROVIDER(bodyDetection, BODY_DETECTION)
LUMIVEX_FIXED_PROVIDER(objectDetectionYoloxl, OBJECT_DETECTION_YOLOXL)
LUMIVEX_FIXED_PROVIDER(headDetection, HEAD_DETECTION)
LUMIVEX_FIXED_PROVIDER(handDetection, HAND_DETECTION)
LUMIVEX_FIXED_PROVIDER(meshFitter, MESH_FITTER)
LUMIVEX_FIXED_PROVIDER(fdaFitter, FDA_FITTER)
LUMIVEX_FIXED_PROVIDER(blfDetection, BLF_DETECTION)
LUMIVEX_FIXED_PROVIDER(uldDetection, ULD_DETECTION)
LUMIVEX_FIXED_PROVIDER(yoloxDetection, YOLOX_DETECTION)
LUMIVEX_FIXED_PROVIDER(hpeResnet, HPE_RESNET)
LUMIVEX_FIXED_PROVIDER(gestureEstimation, GESTURE)
LUMIVEX_FIXED_PROVIDER(emotionsEstimation, EMOTIONS)
LUMIVEX_FIXED_PROVIDER(glassesEstimation, GLASSES)
LUMIVEX_FIXED_PROVIDER(eyeOpenessEstimation, EYE_OPENNESS)
LUMIVEX_FIXED_PROVIDER(totalQualityFaceEstimation, TOTAL_QUALITY)
LUMIVEX_FIXED_PROVIDER(bodyReidentification, BODY_REIDENTIFICATION)
LUMIVEX_FIXED_PROVIDER(livenessBase, LIVENESS_BASE)
LUMIVEX_FIXED_PROVIDER(livenessCB1, LIVENESS_CB1)
LUMIVEX_FIXED_PROVIDER(livenessCB2, LIVENESS_CB2)
LUMIVEX_FIXED_PROVIDER(livenessPad, LIVENESS_PAD)

#undef LUMIVEX_FIXED_PROVIDER

void faceDetection(std::int32_t& key_len, const unsigned char*& key_data, std::int32_t version) {
  // Versions 2 and 3 share one block. Version 0, 5 and any other value fall to default and leave
  // key_len and key_data untouched.
  switch (version) {
    case 1: give(key_len, key_data, ModelKeyId::FACE_DETECTION_V1); break;
    case 2:
    case 3: give(key_len, key_data, ModelKeyId::FACE_DETECTION_V2_V3); break;
    case 4: give(key_len, key_data, ModelKeyId::FACE_DETECTION_V4); break;
    default: break;
  }
}

void ageEstimation(std::int32_t& key_len, const unsigned char*& key_data, std::int32_t version) {
  // Only versions 1 and 2 have blocks; any other version writes nothing.
  if (version == 1) give(key_len, key_data, ModelKeyId::AGE_V1);
  if (version == 2) give(key_len, key_data, ModelKeyId::AGE_V2);
}

void genderEstimation(std::int32_t& key_len, const unsigned char*& key_data, std::int32_t version) {
  if (version == 1) give(key_len, key_data, ModelKeyId::GENDER_V1);
  if (version == 2) give(key_len, key_data, ModelKeyId::GENDER_V2);
  if (version == 3) give(key_len, key_data, ModelKeyId::GENDER_V3);
}

void maskEstimation(std::int32_t& key_len, const unsigned char*& key_data, std::int32_t version) {
  if (version == 1) give(key_len, key_data, ModelKeyId::MASK_V1);
  if (version == 2) give(key_len, key_data, ModelKeyId::MASK_V2);
}

void fitter(std::int32_t& key_len, const unsigned char*& key_data, std::int32_t version) {
  // Versions 1 and 3 reuse the MESH_FITTER and FDA_FITTER blocks that the fixed meshFitter and
  // fdaFitter providers give, so those model files share a key.
  if (version == 1) give(key_len, key_data, ModelKeyId::MESH_FITTER);
  if (version == 2) give(key_len, key_data, ModelKeyId::FITTER_V2);
  if (version == 3) give(key_len, key_data, ModelKeyId::FDA_FITTER);
}

void padEstimation(std::int32_t& key_len, const unsigned char*& key_data, std::int32_t version) {
  static const ModelKeyId ids[] = {ModelKeyId::PAD_ESTIMATION_V1, ModelKeyId::PAD_ESTIMATION_V2,
                                   ModelKeyId::PAD_ESTIMATION_V3, ModelKeyId::PAD_ESTIMATION_V4,
                                   ModelKeyId::PAD_ESTIMATION_V5, ModelKeyId::PAD_ESTIMATION_V6};
  // The range check comes before indexing because ids has six entries: version 1 maps to ids[0]
  // and version 6 to ids[5].
  if (version >= 1 && version <= 6) give(key_len, key_data, ids[version - 1]);
}

void livenessEnsemble(std::int32_t& key_len, const unsigned char*& key_data, std::int32_t version) {
  if (version == 1) give(key_len, key_data, ModelKeyId::LIVENESS_ENSEMBLE_V1);
  if (version == 2) give(key_len, key_data, ModelKeyId::LIVENESS_ENSEMBLE_V2);
  // Versions outside 1 to 3 write nothing, as in the other by-version providers.
  if (version == 3) give(key_len, key_data, ModelKeyId::LIVENESS_ENSEMBLE_V3);
}

void backBone(std::int32_t& key_len, const unsigned char*& key_data, std::int32_t version) {
  // Backbone blocks run kBackBoneKeyCount long from BACKBONE_FIRST, so the valid versions are 0 to
  // 7.
  indexed(key_len, key_data, version, ModelKeyId::BACKBONE_FIRST, kBackBoneKeyCount);
}

void headBone(std::int32_t& key_len, const unsigned char*& key_data, std::int32_t version) {
  // Headbone blocks run kHeadBoneKeyCount long from HEADBONE_FIRST, so the valid versions are 0 to
  // 15.
  indexed(key_len, key_data, version, ModelKeyId::HEADBONE_FIRST, kHeadBoneKeyCount);
}

// Length 0 marks a plain, unenciphered file. key_data is not touched, and neither is
// model_version.
void faceIdentification(std::int32_t& key_len, const unsigned char*&, std::int32_t) { key_len = 0; }

}  // namespace key_providers
}  // namespace inference
}  // namespace nyx
