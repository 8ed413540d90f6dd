// velmora_party._native: the toolkit's native calls. Every long call releases the interpreter
// lock while it computes, reads its bytes-like inputs in place and writes into memory the
// caller provides (a bytearray, or an mmap of the file being written), and calls its
// checkpoint between slices (signals, progress). The Python package checks types, sizes,
// headers and files; these calls check what the core needs and nothing more.

#include <array>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "ciphertexts/elgamal.hpp"
#include "module/py_ref.hpp"
#include "okvs/key_columns.hpp"
#include "okvs/paxos.hpp"
#include "party_module/buffers.hpp"
#include "party_module/errors.hpp"
#include "party_module/keys_type.hpp"
#include "party_module/unlocked.hpp"
#include "platform/fault.hpp"
#include "protocol/operations.hpp"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace velmora::party {

namespace {

using module::Borrowed;
using module::Ref;

// This variable holds its own reference, which nothing here drops, so the type outlives the
// module's Keys attribute. new_keys makes objects of this type and keys_of checks arguments
// against it.
PyObject* keys_type = nullptr;  // the Keys type, made once at import

// Copies the bytes into a new bytes object. If the allocation fails the Ref is empty with the
// error set, and guarded passes that on as null.
Ref new_bytes(std::span<const std::uint8_t> bytes) {
  return Ref(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                       static_cast<Py_ssize_t>(bytes.size())));
}

// The result is always false, so a check can return this call directly: it sets the ValueError and
// fails the caller's condition in one step.
bool length_error(const char* what, std::size_t expected) {
  PyErr_Format(PyExc_ValueError, "%s must be %zu bytes", what, expected);
  return false;
}

// A 32-byte secret key's scalar; false with a ValueError (which never shows the bytes).
bool read_secret(const Buffer& buffer, Scalar& key) {
  // The length has to be settled before first<kScalarBytes>(), which is undefined on a shorter
  // span. On failure key is left as it was, and callers must not use it.
  if (buffer.bytes().size() != kScalarBytes) {
    return length_error("a secret key", kScalarBytes);
  }
  key = key_scalar(buffer.bytes().first<kScalarBytes>());
  return true;
}

// ---- Keys and sizes.

// (public, secret) of a fresh key pair, as two bytes objects.
template <typename Pair>
Ref pair_tuple(const Pair& pair) {
  // Either object may fail to be made; its Ref then releases the other. PyTuple_Pack takes
  // references of its own, so the two held here are dropped on return in both cases.
  Ref pub = new_bytes(pair.public_key);
  Ref sec = new_bytes(pair.secret_key.bytes);
  if (!pub || !sec) {
    return Ref();
  }
  return Ref(PyTuple_Pack(2, pub.get(), sec.get()));
}

// The public key of a fresh key pair, its secret written straight into the caller's
// writable buffer of exactly the secret's size (memory it wipes), so that no immutable bytes
// object ever holds it.
template <typename Make>
Ref pair_into(PyObject* args, const char* what, Make&& make) {
  // A Borrowed pointer parsed from args needs no reference of its own, here and in the calls
  // below: the argument tuple keeps the object alive until the call returns.
  Borrowed out_object = nullptr;
  Buffer out;
  if (!PyArg_ParseTuple(args, "O", &out_object) || !out.open(out_object, true)) {
    return Ref();
  }
  // Checked before any randomness is drawn.
  constexpr std::size_t kSecretBytes =
      sizeof(std::declval<std::invoke_result_t<Make>>().secret_key.bytes);
  // The expected size comes from the type of the secret's array inside sizeof, which evaluates
  // nothing, so make has not run yet. The match must be exact, because the copy below writes
  // kSecretBytes regardless of the buffer's size.
  if (out.writable().size() != kSecretBytes) {
    length_error(what, kSecretBytes);
    return Ref();
  }
  const auto pair = make();
  // The secret is written before the public key's object exists. If new_bytes then fails, the
  // caller sees an error although its buffer already holds a secret, so the buffer needs wiping
  // after an error too.
  std::memcpy(out.writable().data(), pair.secret_key.bytes.data(), kSecretBytes);
  return new_bytes(pair.public_key);
}

// This call and each one below run their body inside guarded, because a C++ exception must not
// unwind into the interpreter's C frames. A body signals failure either by throwing or by
// returning an empty Ref with a Python error set.
PyObject* key_gen(PyObject*, PyObject*) {
  return guarded([](HeldError&) { return pair_tuple(protocol::key_gen()); });
}

// key_gen_into(secret_out) -> public key.
PyObject* key_gen_into(PyObject*, PyObject* args) {
  return guarded([args](HeldError&) {
    return pair_into(args, "a secret key", [] { return protocol::key_gen(); });
  });
}

// The public key that belongs to a secret key: the encoding of x·B.
PyObject* public_key_of(PyObject*, PyObject* args) {
  return guarded([args](HeldError&) {
    Borrowed secret = nullptr;
    Buffer buffer;
    Scalar key;
    // The chain stops at the first step that fails, with that step's error already set, so key is
    // used below only after read_secret has filled it. The later calls chain their checks in the
    // same way.
    if (!PyArg_ParseTuple(args, "O", &secret) || !buffer.open(secret, false) ||
        !read_secret(buffer, key)) {
      return Ref();
    }
    return new_bytes(encode_point(mul_base(key)));
  });
}

// None for a public key that decodes and can be encrypted to; CorruptInputError otherwise.
PyObject* check_public_key(PyObject*, PyObject* args) {
  return guarded([args](HeldError&) {
    Borrowed object = nullptr;
    Buffer buffer;
    if (!PyArg_ParseTuple(args, "O", &object) || !buffer.open(object, false)) {
      return Ref();
    }
    // A key that decodes to a point can still be refused by can_encrypt_to, so this second test is
    // needed and has its own message.
    if (!can_encrypt_to(parse_public_key(buffer.bytes()))) {
      fail(std::string(messages::kPublicKeyUnusable));
    }
    return Ref::borrow(Py_None);
  });
}

PyObject* store_size(PyObject*, PyObject* args) {
  return guarded([args](HeldError&) {
    Py_ssize_t rows = 0;
    if (!PyArg_ParseTuple(args, "n", &rows)) {
      return Ref();
    }
    // The n format yields a signed size, so this test must come before the cast: -1 would
    // otherwise turn into 2^64 - 1 rows on a 64-bit build.
    if (rows < 0) {
      PyErr_SetString(PyExc_ValueError, "a row count cannot be negative");
      return Ref();
    }
    return Ref(PyLong_FromUnsignedLongLong(protocol::store_size(static_cast<std::size_t>(rows))));
  });
}

// ---- Row keys: make_keys([(offsets, width, data), ...], rows, rule, progress).

PyObject* make_keys(PyObject*, PyObject* args) {
  return guarded([args](HeldError& held) {
    Borrowed columns = nullptr;
    Py_ssize_t rows = 0;
    int rule = 0;
    Borrowed progress = Py_None;
    if (!PyArg_ParseTuple(args, "Oni|O", &columns, &rows, &rule, &progress)) {
      return Ref();
    }
    // Both values are cast further down, rows to an unsigned size and rule to okvs::KeyRule, so
    // anything outside their ranges has to stop here.
    if (rows < 0 || (rule != 1 && rule != 2)) {
      PyErr_SetString(PyExc_ValueError, "a row count cannot be negative; rule is 1 or 2");
      return Ref();
    }
    Ref sequence(PySequence_Fast(columns, "columns must be a sequence"));
    if (!sequence) {
      return Ref();
    }
    const Py_ssize_t count = PySequence_Size(sequence.get());
    // Sized once and never grown, because a Buffer can be neither copied nor moved. Column c keeps
    // its offsets in entry 2c and its data in entry 2c + 1, so three columns fill entries 0 to 5.
    std::vector<Buffer> buffers(static_cast<std::size_t>(2 * count));
    std::vector<okvs::TextColumn> views;
    for (Py_ssize_t c = 0; c < count; ++c) {
      // This reference ends with the iteration, and the column's tuple may go with it. The offsets
      // and data stay valid all the same, since an open buffer view holds a reference to its
      // object.
      const Ref held_item(PySequence_GetItem(sequence.get(), c));
      if (!held_item) {
        return Ref();
      }
      Borrowed item = held_item.get();
      Borrowed offsets = nullptr;
      Borrowed data = nullptr;
      unsigned width = 0;
      if (!PyArg_ParseTuple(item, "OIO", &offsets, &width, &data) ||
          !buffers[2 * c].open(offsets, false) || !buffers[2 * c + 1].open(data, false)) {
        return Ref();
      }
      views.push_back(okvs::TextColumn{buffers[2 * c].bytes(), width, buffers[2 * c + 1].bytes()});
    }
    // Declared outside the block so that it survives the unlocked stretch. The block has to end
    // before new_keys runs, because that allocates a Python object and needs the interpreter lock.
    okvs::KeyTable table;
    {
      Unlocked unlocked(progress, held);
      table = okvs::keys_from_columns(views, static_cast<std::size_t>(rows),
                                      static_cast<okvs::KeyRule>(rule), Checkpoint(unlocked));
    }
    return new_keys(keys_type, std::move(table));
  });
}

// ---- build_store(public_key, keys, hardened, out, progress)

PyObject* build_store(PyObject*, PyObject* args) {
  return guarded([args](HeldError& held) {
    Borrowed key_object = nullptr, keys_object = nullptr, out_object = nullptr;
    // The p format accepts any object and stores its truth value as 0 or 1. The argument is
    // required, so a successful parse replaces this initial value.
    int hardened = 1;
    Borrowed progress = Py_None;
    Buffer key_buffer, out;
    if (!PyArg_ParseTuple(args, "OOpO|O", &key_object, &keys_object, &hardened, &out_object,
                          &progress) ||
        !key_buffer.open(key_object, false) || !out.open(out_object, true)) {
      return Ref();
    }
    // The returned pointer belongs to the Keys object. It stays valid while the lock is released
    // because the argument tuple still refers to that object.
    const okvs::KeyTable* keys = keys_of(keys_type, keys_object);
    if (keys == nullptr) {
      return Ref();
    }
    // Parsed with the lock still held and before any work starts, so a key that is refused here
    // leaves out untouched.
    const Point key = parse_public_key(key_buffer.bytes());
    const StoredValueForm form =
        hardened != 0 ? StoredValueForm::hardened : StoredValueForm::compatible;
    {
      // A block of encryptions can take seconds on a busy machine: watched from here.
      Unlocked unlocked(progress, held);
      // The work uses the checkpoint that run_watched hands it, not one made from unlocked as in
      // query or decrypt. The captured key, keys and out live in the enclosing body and so outlast
      // this block. The protocol:: prefix matters: build_store alone would name this wrapper.
      run_watched(unlocked, [&](const Checkpoint& checkpoint) {
        protocol::build_store(key, *keys, form, out.writable(), checkpoint);
      });
    }
    return Ref::borrow(Py_None);
  });
}

// ---- query(sender_keys, receiver_keys, sender_store, receiver_store, tessara_key,
//            alpha_out, beta_out, gamma_out, delta_out, progress)

PyObject* query(PyObject*, PyObject* args) {
  return guarded([args](HeldError& held) {
    Borrowed sender_keys = nullptr, receiver_keys = nullptr, sender_store = nullptr,
             receiver_store = nullptr, tessara_key = nullptr;
    std::array<Borrowed, 4> outs{};
    Borrowed progress = Py_None;
    if (!PyArg_ParseTuple(args, "OOOOOOOOO|O", &sender_keys, &receiver_keys, &sender_store,
                          &receiver_store, &tessara_key, &outs[0], &outs[1], &outs[2], &outs[3],
                          &progress)) {
      return Ref();
    }
    // The second lookup is skipped once the first has failed, so no further Python call runs with
    // an error pending. A null receivers then covers either failure in the test below.
    const okvs::KeyTable* senders = keys_of(keys_type, sender_keys);
    const okvs::KeyTable* receivers =
        senders == nullptr ? nullptr : keys_of(keys_type, receiver_keys);
    Buffer s_store, r_store, t_key;
    std::array<Buffer, 4> out_buffers;
    if (receivers == nullptr || !s_store.open(sender_store, false) ||
        !r_store.open(receiver_store, false) || !t_key.open(tessara_key, false)) {
      return Ref();
    }
    // The outputs keep the order alpha, beta, gamma, delta from the argument list through to
    // query_components, which tells them apart by position alone.
    for (std::size_t c = 0; c < 4; ++c) {
      if (!out_buffers[c].open(outs[c], true)) {
        return Ref();
      }
    }
    // The views point into s_store and r_store, which must therefore stay open until
    // query_components returns. The number of sparse cells follows from the length: 17432 bytes
    // less 2072 for the seeds and dense cells leave 15360, which is 240 cells of 64 bytes. A
    // buffer below 2072 bytes is a Fault, raised before any output is written.
    const okvs::OkvsView s_view = okvs::parse_okvs(s_store.bytes());
    const okvs::OkvsView r_view = okvs::parse_okvs(r_store.bytes());
    const Point key = parse_public_key(t_key.bytes());
    // Filled while the lock is released and read after the block, where Py_BuildValue may use the
    // interpreter again.
    protocol::QueryReport report;
    {
      Unlocked unlocked(progress, held);
      report = protocol::query_components(*senders, *receivers, s_view, r_view, key,
                                          {out_buffers[0].writable(), out_buffers[1].writable(),
                                           out_buffers[2].writable(), out_buffers[3].writable()},
                                          Checkpoint(unlocked));
    }
    return Ref(Py_BuildValue("(nn)", static_cast<Py_ssize_t>(report.sender_identities),
                             static_cast<Py_ssize_t>(report.receiver_identities)));
  });
}

// ---- canaries(sender_public, receiver_public, tessara_public, alpha_out, beta_out,
//               gamma_out, delta_out): 32·k bytes each, k canary records.

PyObject* canaries(PyObject*, PyObject* args) {
  return guarded([args](HeldError& held) {
    std::array<Borrowed, 3> key_objects{};
    std::array<Borrowed, 4> outs{};
    if (!PyArg_ParseTuple(args, "OOOOOOO", &key_objects[0], &key_objects[1], &key_objects[2],
                          &outs[0], &outs[1], &outs[2], &outs[3])) {
      return Ref();
    }
    std::array<Buffer, 3> key_buffers;
    std::array<Buffer, 4> out_buffers;
    for (std::size_t k = 0; k < 3; ++k) {
      if (!key_buffers[k].open(key_objects[k], false)) {
        return Ref();
      }
    }
    for (std::size_t c = 0; c < 4; ++c) {
      if (!out_buffers[c].open(outs[c], true)) {
        return Ref();
      }
    }
    // All three keys are parsed before the outputs are written, so one bad key leaves them as they
    // were.
    const Point sender = parse_public_key(key_buffers[0].bytes());
    const Point receiver = parse_public_key(key_buffers[1].bytes());
    const Point tessara = parse_public_key(key_buffers[2].bytes());
    {
      // There is no progress argument here, so None takes its place, and no Checkpoint is passed
      // on to the computation.
      Unlocked unlocked(Py_None, held);
      protocol::canary_components(sender, receiver, tessara,
                                  {out_buffers[0].writable(), out_buffers[1].writable(),
                                   out_buffers[2].writable(), out_buffers[3].writable()});
    }
    return Ref::borrow(Py_None);
  });
}

// ---- decrypt(points, secret_key, out, progress)

PyObject* decrypt(PyObject*, PyObject* args) {
  return guarded([args](HeldError& held) {
    Borrowed points_object = nullptr, key_object = nullptr, out_object = nullptr;
    Borrowed progress = Py_None;
    Buffer points, key_buffer, out;
    Scalar key;
    // read_secret stands last, so the key's bytes become a scalar only once every buffer is open,
    // and an argument of the wrong type is reported before a key of the wrong length.
    if (!PyArg_ParseTuple(args, "OOO|O", &points_object, &key_object, &out_object, &progress) ||
        !points.open(points_object, false) || !key_buffer.open(key_object, false) ||
        !out.open(out_object, true) || !read_secret(key_buffer, key)) {
      return Ref();
    }
    {
      // The unlocked scope covers the computation only. The Buffers are declared outside it, so
      // PyBuffer_Release runs when the lock is held again. An exception also leaves this scope
      // first, before guarded's catch sets the Python error.
      Unlocked unlocked(progress, held);
      protocol::decrypt_into(points.bytes(), key, out.writable(), Checkpoint(unlocked));
    }
    return Ref::borrow(Py_None);
  });
}

// ---- Zero-sum masks of the banks' shares: mask_key_gen(), mask_public_key(mask_secret),
// decrypt_masked(points, secret_key, mask_secret, peer_mask_public, side, batch_id, out,
// progress) with side 1 for the sender bank (adds the masks), 2 for the receiver bank
// (subtracts them).

// A bytes-like argument of exactly n bytes; false with a ValueError (which never shows them).
bool check_length(const Buffer& buffer, const char* what, std::size_t n) {
  // When the size fits, no error is set and the answer is true; otherwise the answer is that of
  // length_error. Callers depend on the exact size when they take first<n>() of the same buffer.
  return buffer.bytes().size() == n || length_error(what, n);
}

PyObject* mask_key_gen(PyObject*, PyObject*) {
  return guarded([](HeldError&) { return pair_tuple(protocol::mask_key_gen()); });
}

// mask_key_gen_into(secret_out) -> public key, as key_gen_into.
PyObject* mask_key_gen_into(PyObject*, PyObject* args) {
  return guarded([args](HeldError&) {
    return pair_into(args, "a mask secret key", [] { return protocol::mask_key_gen(); });
  });
}

PyObject* mask_public_key(PyObject*, PyObject* args) {
  return guarded([args](HeldError&) {
    Borrowed secret = nullptr;
    Buffer buffer;
    // The length is the only condition on the secret, since X25519 clamps its input and so gives a
    // public key for any 32 bytes.
    if (!PyArg_ParseTuple(args, "O", &secret) || !buffer.open(secret, false) ||
        !check_length(buffer, "a mask secret key", protocol::kMaskKeyBytes)) {
      return Ref();
    }
    return new_bytes(protocol::mask_public_key(buffer.bytes().first<protocol::kMaskKeyBytes>()));
  });
}

PyObject* decrypt_masked(PyObject*, PyObject* args) {
  return guarded([args](HeldError& held) {
    Borrowed points_object = nullptr, key_object = nullptr, mask_object = nullptr,
             peer_object = nullptr, batch_object = nullptr, out_object = nullptr;
    int side = 0;
    Borrowed progress = Py_None;
    if (!PyArg_ParseTuple(args, "OOOOiOO|O", &points_object, &key_object, &mask_object,
                          &peer_object, &side, &batch_object, &out_object, &progress)) {
      return Ref();
    }
    // Refused before any buffer is opened. The choice of MaskSide below can then treat everything
    // other than 1 as the receiver bank, because only 2 is left.
    if (side != 1 && side != 2) {
      PyErr_SetString(PyExc_ValueError, "side is 1 (the sender bank) or 2 (the receiver bank)");
      return Ref();
    }
    Buffer points, key_buffer, mask_buffer, peer_buffer, batch_buffer, out;
    Scalar key;
    // The three length checks must pass before the first<...>() calls below. The mask secret and
    // the peer's public key have the same length, so swapping them would pass these checks; only
    // their position tells them apart.
    if (!points.open(points_object, false) || !key_buffer.open(key_object, false) ||
        !mask_buffer.open(mask_object, false) || !peer_buffer.open(peer_object, false) ||
        !batch_buffer.open(batch_object, false) || !out.open(out_object, true) ||
        !read_secret(key_buffer, key) ||
        !check_length(mask_buffer, "a mask secret key", protocol::kMaskKeyBytes) ||
        !check_length(peer_buffer, "a mask public key", protocol::kMaskKeyBytes) ||
        !check_length(batch_buffer, "a batch id", protocol::kBatchIdBytes)) {
      return Ref();
    }
    {
      Unlocked unlocked(progress, held);
      // The masks cancel only when the two banks take opposite sides: a share a + m from side 1
      // and a share b - m from side 2 add up to a + b, while two calls with the same side would
      // leave the masks in the sum.
      protocol::decrypt_masked_into(
          points.bytes(), key, mask_buffer.bytes().first<protocol::kMaskKeyBytes>(),
          peer_buffer.bytes().first<protocol::kMaskKeyBytes>(),
          side == 1 ? protocol::MaskSide::sender : protocol::MaskSide::receiver,
          batch_buffer.bytes().first<protocol::kBatchIdBytes>(), out.writable(),
          Checkpoint(unlocked));
    }
    return Ref::borrow(Py_None);
  });
}

// ---- finish(sender_shares, receiver_shares, gamma, delta, secret_key, flags_out, progress)

PyObject* finish(PyObject*, PyObject* args) {
  return guarded([args](HeldError& held) {
    std::array<Borrowed, 4> blob_objects{};
    Borrowed key_object = nullptr, out_object = nullptr;
    Borrowed progress = Py_None;
    if (!PyArg_ParseTuple(args, "OOOOOO|O", &blob_objects[0], &blob_objects[1], &blob_objects[2],
                          &blob_objects[3], &key_object, &out_object, &progress)) {
      return Ref();
    }
    // The index follows the argument order: 0 the sender shares, 1 the receiver shares, 2 gamma, 3
    // delta. finish_into receives them by position, so the two orders have to change together.
    std::array<Buffer, 4> blobs;
    for (std::size_t c = 0; c < 4; ++c) {
      if (!blobs[c].open(blob_objects[c], false)) {
        return Ref();
      }
    }
    Buffer key_buffer, out;
    Scalar key;
    if (!key_buffer.open(key_object, false) || !out.open(out_object, true) ||
        !read_secret(key_buffer, key)) {
      return Ref();
    }
    {
      Unlocked unlocked(progress, held);
      protocol::finish_into(blobs[0].bytes(), blobs[1].bytes(), blobs[2].bytes(), blobs[3].bytes(),
                            key, out.writable(), Checkpoint(unlocked));
    }
    return Ref::borrow(Py_None);
  });
}

// ---- checksum([buffer, ...], progress): XXH3-128 of the buffers one after another, as 16
// bytes (high half first, big-endian, as XXH128's canonical form). Not a MAC: it finds
// accidents (truncation, a flipped byte), not a forger.

PyObject* checksum(PyObject*, PyObject* args) {
  return guarded([args](HeldError& held) {
    Borrowed parts = nullptr;
    Borrowed progress = Py_None;
    if (!PyArg_ParseTuple(args, "O|O", &parts, &progress)) {
      return Ref();
    }
    // A list or tuple comes back as itself, another iterable as a new list. A non-empty bytes
    // object passed by itself would become a list of integers, and opening the first of them fails
    // with a TypeError.
    Ref sequence(PySequence_Fast(parts, "parts must be a sequence"));
    if (!sequence) {
      return Ref();
    }
    const Py_ssize_t count = PySequence_Size(sequence.get());
    // Every part stays open until the call ends, so none can be resized between the summing of
    // total and the hashing.
    std::vector<Buffer> buffers(static_cast<std::size_t>(count));
    std::size_t total = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
      const Ref item(PySequence_GetItem(sequence.get(), i));
      if (!item || !buffers[i].open(item.get(), false)) {
        return Ref();
      }
      total += buffers[i].bytes().size();
    }
    XXH128_canonical_t canonical;
    {
      Unlocked unlocked(progress, held);
      XXH3_state_t state;
      XXH3_128bits_reset(&state);
      // At most 64 MiB are hashed between checkpoints. A part of 150 MiB goes in as 64, 64 and 22
      // MiB with a checkpoint after each. The digest depends on the bytes in order and not on
      // where they are split, so this size can change without changing results.
      constexpr std::size_t kStretch = std::size_t{64} << 20;
      std::size_t done = 0;
      for (const Buffer& buffer : buffers) {
        const std::span<const std::uint8_t> bytes = buffer.bytes();
        // An empty part never enters this loop, so it adds nothing to the hash and causes no
        // checkpoint. With no parts at all the result is the digest of empty input.
        for (std::size_t at = 0; at < bytes.size(); at += kStretch) {
          const std::size_t length = std::min(kStretch, bytes.size() - at);
          XXH3_128bits_update(&state, bytes.data() + at, length);
          done += length;
          // done runs on across the parts and equals total after the last stretch. If the
          // checkpoint throws, the hash state is simply dropped, as nothing has been handed out
          // yet.
          unlocked(done, total);
        }
      }
      // The raw hash is a pair of integers whose bytes differ between machines; the canonical form
      // fixes their order, so stored checksums compare equal everywhere.
      XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(&state));
    }
    return new_bytes(std::span<const std::uint8_t>(canonical.digest, sizeof canonical.digest));
  });
}

// ---- checksum_state() -> bytearray; checksum_update(state, buffer);
// checksum_digest(state) -> 16 bytes: the checksum of a file that is written a piece at a
// time, without reading it back (so without holding its pages). The state is an XXH3 state
// kept as bytes; only these calls read it.

constexpr std::size_t kChecksumState = sizeof(XXH3_state_t);

// Loads a caller's state into a local one. The view must be writable even for checksum_digest,
// which only reads, so a bytes object is refused and a bytearray is accepted.
bool open_state(Borrowed object, Buffer& buffer, XXH3_state_t& state) {
  if (!buffer.open(object, true)) {
    return false;
  }
  if (buffer.bytes().size() != kChecksumState) {
    return length_error("a checksum state", kChecksumState);
  }
  // XXH3_state_t asks for stricter alignment than a bytearray's memory promises, so the bytes are
  // copied into a properly aligned object and not used through a cast pointer.
  std::memcpy(&state, buffer.bytes().data(), kChecksumState);
  return true;
}

PyObject* checksum_state(PyObject*, PyObject*) {
  return guarded([](HeldError&) {
    XXH3_state_t state;
    XXH3_128bits_reset(&state);
    // The struct is handed out as raw bytes in a mutable object, so that checksum_update can
    // advance it in place. Its layout is that of the xxhash built in here, so a state is for use
    // with this build and not for keeping in a file.
    return Ref(PyByteArray_FromStringAndSize(reinterpret_cast<const char*>(&state),
                                             static_cast<Py_ssize_t>(kChecksumState)));
  });
}

PyObject* checksum_update(PyObject*, PyObject* args) {
  return guarded([args](HeldError&) {
    Borrowed state_object = nullptr, part_object = nullptr;
    Buffer state_buffer, part;
    XXH3_state_t state;
    // The part is opened before anything is hashed, so a part that is refused leaves the caller's
    // state as it was.
    if (!PyArg_ParseTuple(args, "OO", &state_object, &part_object) ||
        !open_state(state_object, state_buffer, state) || !part.open(part_object, false)) {
      return Ref();
    }
    // The lock is kept from the copy out to the copy back, so two threads that share a state
    // cannot lose each other's piece. Other Python threads wait meanwhile, for as long as the
    // piece takes to hash.
    XXH3_128bits_update(&state, part.bytes().data(), part.bytes().size());
    std::memcpy(state_buffer.writable().data(), &state, kChecksumState);
    return Ref::borrow(Py_None);
  });
}

PyObject* checksum_digest(PyObject*, PyObject* args) {
  return guarded([args](HeldError&) {
    Borrowed state_object = nullptr;
    Buffer state_buffer;
    XXH3_state_t state;
    if (!PyArg_ParseTuple(args, "O", &state_object) ||
        !open_state(state_object, state_buffer, state)) {
      return Ref();
    }
    XXH128_canonical_t canonical;
    // The digest is taken from the local copy and nothing is written back, so further pieces can
    // be added afterwards and digested again.
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(&state));
    return new_bytes(std::span<const std::uint8_t>(canonical.digest, sizeof canonical.digest));
  });
}

// The flag has to match how a function reads its second parameter: METH_VARARGS passes the
// argument tuple that PyArg_ParseTuple needs, METH_NOARGS passes null, which those functions
// ignore. The null entry at the end marks where the interpreter stops reading.
PyMethodDef methods[] = {
    {"key_gen", key_gen, METH_NOARGS, "() -> (public_key, secret_key), 32 bytes each."},
    {"key_gen_into", key_gen_into, METH_VARARGS,
     "(secret_out) -> public_key: a key pair, the secret written into secret_out."},
    {"public_key_of", public_key_of, METH_VARARGS, "(secret_key) -> the matching public key."},
    {"check_public_key", check_public_key, METH_VARARGS,
     "(public_key) -> None; raises unless it is a point that can be encrypted to."},
    {"store_size", store_size, METH_VARARGS, "(rows) -> bytes of the store of that many rows."},
    {"make_keys", make_keys, METH_VARARGS,
     "(columns, rows, rule, progress=None) -> Keys; columns: (offsets, width, data) each."},
    {"build_store", build_store, METH_VARARGS,
     "(public_key, keys, hardened, out, progress=None): the store into out."},
    {"query", query, METH_VARARGS,
     "(sender_keys, receiver_keys, sender_store, receiver_store, tessara_key, alpha, beta, "
     "gamma, delta, progress=None) -> (sender_identities, receiver_identities): the four "
     "components into the four outputs, and how many alphas and betas were replaced by fresh "
     "points because the store's value cleared to the identity ((0, 0) for honest stores)."},
    {"canaries", canaries, METH_VARARGS,
     "(sender_public, receiver_public, tessara_public, alpha, beta, gamma, delta): k canary "
     "records into four outputs of 32*k bytes each; finish says True for every one."},
    {"decrypt", decrypt, METH_VARARGS, "(points, secret_key, out, progress=None)."},
    {"mask_key_gen", mask_key_gen, METH_NOARGS,
     "() -> (public_key, secret_key), an X25519 key pair for the share masks, 32 bytes each."},
    {"mask_key_gen_into", mask_key_gen_into, METH_VARARGS,
     "(secret_out) -> public_key: a mask key pair, the secret written into secret_out."},
    {"mask_public_key", mask_public_key, METH_VARARGS,
     "(mask_secret) -> the X25519 public key of a mask secret key."},
    {"decrypt_masked", decrypt_masked, METH_VARARGS,
     "(points, secret_key, mask_secret, peer_mask_public, side, batch_id, out, progress=None): "
     "decrypt with the zero-sum masks added (side 1, the sender bank) or subtracted (side 2, "
     "the receiver bank)."},
    {"finish", finish, METH_VARARGS,
     "(sender_shares, receiver_shares, gamma, delta, secret_key, flags, progress=None)."},
    {"checksum", checksum, METH_VARARGS, "(parts, progress=None) -> 16-byte XXH3-128."},
    {"checksum_state", checksum_state, METH_NOARGS,
     "() -> bytearray: the state of a checksum of pieces, none hashed yet."},
    {"checksum_update", checksum_update, METH_VARARGS,
     "(state, buffer): hashes buffer after the pieces before it."},
    {"checksum_digest", checksum_digest, METH_VARARGS,
     "(state) -> 16 bytes: what checksum() gives for the pieces hashed so far."},
    {nullptr, nullptr, 0, nullptr},
};

// The interpreter keeps pointers to this definition and to the method table, so both need static
// storage. m_slots must stay null, because PyModule_Create handles single-phase initialization
// only.
PyModuleDef definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "velmora_party._native",
    .m_doc = "Native calls of the parties' toolkit.",
    .m_size = -1,  // no per-module state; not for subinterpreters
    .m_methods = methods,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

}  // namespace velmora::party

// The name must be PyInit_ followed by the last part of the module's name, as that is the symbol
// the import looks up. Each failure returns null with the Python error set and gives up the
// half-made module.
PyMODINIT_FUNC PyInit__native() {
  using namespace velmora::party;
  PyObject* module = PyModule_Create(&definition);
  if (module == nullptr) {
    return nullptr;
  }
  // If initialization runs again, the existing type is reused, so Keys objects made earlier still
  // pass the type check in keys_of.
  if (keys_type == nullptr) {
    keys_type = make_keys_type();
  }
  if (keys_type == nullptr) {
    Py_DECREF(module);
    return nullptr;
  }
  // PyModule_AddObject takes over one reference, but only when it succeeds. This extra one is
  // meant for the module, so that the static variable keeps its own; on failure it has to be
  // dropped by hand, and keys_type remains valid for another attempt.
  Py_INCREF(keys_type);
  if (PyModule_AddObject(module, "Keys", keys_type) < 0) {
    Py_DECREF(keys_type);
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
