/*
 * Loads a fitter's network from an enciphered model file with the key chosen by the fitter id, and
 * checks it against that id's expected mini hash. Each failure is reported with the code the
 * caller passes in.
 */
#include "fitters/fitter_model_loading.hpp"

#include <fstream>

#include "cnn/network_reader.hpp"
#include "fitters/cnn_fitter.hpp"
#include "fitters/cnn_fitter_params.hpp"
#include "inference/model_keys.hpp"
#include "utils/binary_io.hpp"
#include "utils/coded_assertion.hpp"

namespace nyx {
namespace fitter {

namespace {

[[noreturn]] void failCheck(const char* expression, std::uint32_t code) {
  throw utils::assertionError(expression, code);
}

}  // namespace

cv::Ptr<cnn::Module> loadFitterNetwork(const std::string& model_path, std::int32_t fitter_id,
                                       const utils::InferenceSettings& settings,
                                       const FitterNetworkCodes& codes) {
  const std::int32_t id = fitter_id;
  // The id is checked before it indexes the key table and the expected-hash table.
  if (!(id >= 0)) failCheck("id >= 0", codes.negative_id);
  if (!(id < int(FITTER_IDS_COUNT))) failCheck("id < int(FITTER_IDS_COUNT)", codes.id_past_table);
  std::ifstream file(model_path, std::ios::binary);
  if (!(file.is_open() && file.good()))
    throw utils::fileOpenError("file.is_open() && file.good()", model_path, codes.file_not_opened);
  // The stream deciphers as it reads, with the key at offset id from the first CNN fitter key.
  utils::binaryio::bifstream stream(
      file, inference::kModelKeyLength,
      inference::modelKeyAt(inference::ModelKeyId::CNN_FITTER_FIRST, static_cast<std::size_t>(id)));
  cv::Ptr<cnn::Module> result = cnn::loadNetwork(stream, settings);
  // A null network is returned as it is, without the hash check.
  if (!result) return result;
  if (static_cast<std::uint32_t>(result->mini_hash()) != expectedCnnMiniHash(id))
    failCheck("result->mini_hash() == fitter_id_2_cnn_minihash[id]", codes.wrong_mini_hash);
  file.close();
  return result;
}

}  // namespace fitter
}  // namespace nyx
