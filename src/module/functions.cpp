#include "module/functions.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "group/group.hpp"
#include "module/binding.hpp"
#include "module/checks.hpp"
#include "module/guard.hpp"
#include "module/results.hpp"
#include "module/rows.hpp"
#include "module/support.hpp"
#include "okvs/key_table.hpp"
#include "okvs/paxos.hpp"
#include "platform/messages.hpp"
#include "protocol/operations.hpp"

namespace velmora::module {

namespace {

// Every function has three layers: the handler (one shape for all, below), the argument
// wrapper (binds the arguments and converts rows parameters), and the operation, which
// checks the objects it was given in its documented order, runs the core and converts the
// results. Any Fault unwinds to the handler's guard.

// ---- Operations.

Ref key_gen() {
  KeyPair pair = protocol::key_gen();
  std::array<Ref, 2> items = {new_bytes(pair.public_key), new_bytes(pair.secret_key.bytes)};
  return new_tuple(items);
}

// The store is written straight into the bytes object returned, made once the rows have
// passed their checks; should the build fail after that, the object is dropped unreturned.
// The rows' keys were made for this call alone: the encoder frees them before it writes most
// of the store.
Ref build_okvs(Borrowed public_key, okvs::KeyTable&& rows) {
  Point key = parse_public_key(require_bytes(public_key, messages::kPublicKeyType));
  Ref store;
  const protocol::StoreMemory result = [&store](std::size_t size) {
    UnwrittenBytes bytes = new_unwritten_bytes(size);
    store = std::move(bytes.object);
    return bytes.memory;
  };
  protocol::build_okvs_into(key, std::move(rows), StoredValueForm::compatible, result);
  return store;
}

// Both stores are checked and read before the key. The parsed stores point into the bytes
// objects, which the caller keeps alive for the whole call.
Ref initiate_queries(const okvs::KeyTable& sender_rows, const okvs::KeyTable& receiver_rows,
                     Borrowed sender_okvs, Borrowed receiver_okvs, Borrowed tessara_pk) {
  okvs::OkvsView sender_store =
      okvs::parse_okvs(require_bytes(sender_okvs, messages::kSenderOkvsType));
  okvs::OkvsView receiver_store =
      okvs::parse_okvs(require_bytes(receiver_okvs, messages::kReceiverOkvsType));
  Point key = parse_public_key(require_bytes(tessara_pk, messages::kPublicKeyType));
  return new_bytes(
      protocol::initiate_queries(sender_rows, receiver_rows, sender_store, receiver_store, key));
}

Ref randomize(Borrowed ciphertexts) {
  return new_bytes(protocol::randomize(require_bytes(ciphertexts, messages::kCiphertextsType)));
}

Ref combine(Borrowed sender_ciphertexts, Borrowed receiver_ciphertexts) {
  auto sender = require_bytes(sender_ciphertexts, messages::kSenderCiphertextsType);
  auto receiver = require_bytes(receiver_ciphertexts, messages::kReceiverCiphertextsType);
  std::array<protocol::Bytes, 4> blobs = protocol::combine(sender, receiver);
  std::array<Ref, 4> items;
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    items[i] = new_bytes(blobs[i]);
  }
  return new_tuple(items);
}

// The key is checked before the points.
Ref decrypt(Borrowed points, Borrowed bank_secret_key) {
  Scalar key = require_key_scalar(bank_secret_key, messages::kBankSecretKeyType);
  auto blob = require_bytes(points, messages::kPointsType);
  return new_bytes(protocol::decrypt(blob, key));
}

// The key is checked before the four blobs, which share one message.
Ref finish(Borrowed sender_points, Borrowed receiver_points, Borrowed gamma_points,
           Borrowed delta_points, Borrowed tessara_secret_key) {
  Scalar key = require_key_scalar(tessara_secret_key, messages::kTessaraSecretKeyType);
  auto sender = require_bytes(sender_points, messages::kPointsType);
  auto receiver = require_bytes(receiver_points, messages::kPointsType);
  auto gamma = require_bytes(gamma_points, messages::kPointsType);
  auto delta = require_bytes(delta_points, messages::kPointsType);
  return new_bool_list(protocol::finish(sender, receiver, gamma, delta, key));
}

// ---- Parameter descriptions and argument wrappers.

constexpr const char* kBuildOkvsParameters[] = {"public_key", "strings_in_each_row"};
constexpr const char* kInitiateQueriesParameters[] = {"sender_data", "receiver_data", "sender_okvs",
                                                      "receiver_okvs", "tessara_pk"};
constexpr const char* kRandomizeParameters[] = {"ciphertexts"};
constexpr const char* kCombineParameters[] = {"sender_ciphertexts", "receiver_ciphertexts"};
constexpr const char* kDecryptParameters[] = {"points", "bank_secret_key"};
constexpr const char* kFinishParameters[] = {"sender_points", "receiver_points", "gamma_points",
                                             "delta_points", "tessara_secret_key"};

constexpr Signature kKeyGen{"key_gen", {}, 0};
constexpr Signature kBuildOkvs{"build_okvs", kBuildOkvsParameters, 2};
constexpr Signature kInitiateQueries{"initiate_queries", kInitiateQueriesParameters, 5};
constexpr Signature kRandomize{"randomize", kRandomizeParameters, 1};
constexpr Signature kCombine{"combine", kCombineParameters, 2};
constexpr Signature kDecrypt{"decrypt", kDecryptParameters, 2};
constexpr Signature kFinish{"finish", kFinishParameters, 5};

using Arguments = PyObject* const*;

Ref key_gen_call(Arguments args, Py_ssize_t positional, Borrowed keyword_names) {
  std::array<Borrowed, 0> slots{};
  if (!bind_arguments(kKeyGen, args, positional, keyword_names, slots)) {
    return {};
  }
  return key_gen();
}

Ref build_okvs_call(Arguments args, Py_ssize_t positional, Borrowed keyword_names) {
  std::array<Borrowed, 2> slots{};
  if (!bind_arguments(kBuildOkvs, args, positional, keyword_names, slots)) {
    return {};
  }
  okvs::KeyTable rows;
  if (!convert_rows(kBuildOkvsParameters[1], slots[1], rows)) {
    return {};
  }
  return build_okvs(slots[0], std::move(rows));
}

Ref initiate_queries_call(Arguments args, Py_ssize_t positional, Borrowed keyword_names) {
  std::array<Borrowed, 5> slots{};
  if (!bind_arguments(kInitiateQueries, args, positional, keyword_names, slots)) {
    return {};
  }
  okvs::KeyTable sender_rows;
  if (!convert_rows(kInitiateQueriesParameters[0], slots[0], sender_rows)) {
    return {};
  }
  okvs::KeyTable receiver_rows;
  if (!convert_rows(kInitiateQueriesParameters[1], slots[1], receiver_rows)) {
    return {};
  }
  return initiate_queries(sender_rows, receiver_rows, slots[2], slots[3], slots[4]);
}

Ref randomize_call(Arguments args, Py_ssize_t positional, Borrowed keyword_names) {
  std::array<Borrowed, 1> slots{};
  if (!bind_arguments(kRandomize, args, positional, keyword_names, slots)) {
    return {};
  }
  return randomize(slots[0]);
}

Ref combine_call(Arguments args, Py_ssize_t positional, Borrowed keyword_names) {
  std::array<Borrowed, 2> slots{};
  if (!bind_arguments(kCombine, args, positional, keyword_names, slots)) {
    return {};
  }
  return combine(slots[0], slots[1]);
}

Ref decrypt_call(Arguments args, Py_ssize_t positional, Borrowed keyword_names) {
  std::array<Borrowed, 2> slots{};
  if (!bind_arguments(kDecrypt, args, positional, keyword_names, slots)) {
    return {};
  }
  return decrypt(slots[0], slots[1]);
}

Ref finish_call(Arguments args, Py_ssize_t positional, Borrowed keyword_names) {
  std::array<Borrowed, 5> slots{};
  if (!bind_arguments(kFinish, args, positional, keyword_names, slots)) {
    return {};
  }
  return finish(slots[0], slots[1], slots[2], slots[3], slots[4]);
}

// ---- The handler, one shape for all seven. The Refs made during the call own every
// temporary reference, so leaving the handler releases them on every path.

template <Ref (*wrapper)(Arguments, Py_ssize_t, Borrowed)>
PyObject* handler(PyObject* /*module*/, PyObject* const* args, Py_ssize_t positional,
                  PyObject* keyword_names) {
  return guarded([&] { return wrapper(args, positional, keyword_names); });
}

// METH_FASTCALL | METH_KEYWORDS handlers are stored in the PyCFunction slot; the detour
// through a plain function pointer type keeps -Wcast-function-type quiet.
template <Ref (*wrapper)(Arguments, Py_ssize_t, Borrowed)>
PyCFunction method() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&handler<wrapper>));
}

constexpr int kFastCallWithKeywords = METH_FASTCALL | METH_KEYWORDS;

// Only key_gen and build_okvs have docstrings; the others' __doc__ is None. No entry
// carries a text signature.
PyMethodDef table[] = {
    {kKeyGen.name, method<key_gen_call>(), kFastCallWithKeywords, c_text(messages::kKeyGenDoc)},
    {kBuildOkvs.name, method<build_okvs_call>(), kFastCallWithKeywords,
     c_text(messages::kBuildOkvsDoc)},
    {kInitiateQueries.name, method<initiate_queries_call>(), kFastCallWithKeywords, nullptr},
    {kRandomize.name, method<randomize_call>(), kFastCallWithKeywords, nullptr},
    {kCombine.name, method<combine_call>(), kFastCallWithKeywords, nullptr},
    {kDecrypt.name, method<decrypt_call>(), kFastCallWithKeywords, nullptr},
    {kFinish.name, method<finish_call>(), kFastCallWithKeywords, nullptr},
};

}  // namespace

std::span<PyMethodDef> function_table() { return table; }

}  // namespace velmora::module
