#pragma once

// Every text that the module shows to a caller, in one place. Texts with "{}" take
// decimal numbers or strings in order through fill().

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace velmora::messages {

// Faults raised while reading arguments and records.
inline constexpr std::string_view kSliceLength =
    "source slice length ({}) does not match destination slice length ({})";
inline constexpr std::string_view kRangeEnd =
    "range end index {} out of range for slice of length {}";
inline constexpr std::string_view kSliceOrder = "slice index starts at {} but ends at {}";
inline constexpr std::string_view kStoreTooShort =
    "a serialized store needs at least 2072 bytes, but this one has {}";
inline constexpr std::string_view kRemainderByZero =
    "attempt to calculate the remainder with a divisor of zero";
inline constexpr std::string_view kAbsentValue = "an expected value was absent";
inline constexpr std::string_view kPublicKeyInvalid = "The public key was not a valid curve point.";
inline constexpr std::string_view kPublicKeyUnusable =
    "The public key cannot be used to encrypt: none of its multiples has a representative.";
inline constexpr std::string_view kElligatorInvalid =
    "The point from the Elligator map is invalid, this should never happen.";
inline constexpr std::string_view kEncryptAttempts =
    "no ciphertext with representatives was found in {} attempts";
inline constexpr std::string_view kRngFailed =
    "the per-thread random generator failed to start: {}";

// A backend asked for in the environment that cannot be used; refused at every use.
inline constexpr std::string_view kUnknownBackend =
    "VELMORA_BACKEND is \"{}\", which is no backend: set it to portable, avx2 or ifma, or unset "
    "it";
// The value asked for, the backend's name, the CPU features it needs.
inline constexpr std::string_view kBackendUnavailable =
    "VELMORA_BACKEND is {}, but this CPU cannot run the {} backend: it needs {}";
inline constexpr std::string_view kAvx2Features = "AVX2";
inline constexpr std::string_view kIfmaFeatures = "AVX-512 F, VL and IFMA";
inline constexpr std::string_view kEmulatedIfmaFeatures =
    "AVX-512 F and VL (the IFMA instructions are emulated in this build)";

// Faults of the store's internals; no valid input reaches them.
inline constexpr std::string_view kEdgeCount =
    "the peeled and core edges do not add up to the number of entries";
inline constexpr std::string_view kRowsValuesLength = "the dense system has {} rows but {} values";
inline constexpr std::string_view kDependentRows = "the dense system is linearly dependent";
inline constexpr std::string_view kVertexRange = "vertex {} is outside a graph of {} vertices";
inline constexpr std::string_view kMissingMirror = "an edge is missing its mirror item";
inline constexpr std::string_view kColumnRange = "column {} is outside a system of {} columns";
inline constexpr std::string_view kGraphLimits = "a graph holds at most {} vertices and {} edges";
inline constexpr std::string_view kEdgeEnds = "the graph has {} edges but {} endpoint pairs";
inline constexpr std::string_view kUnplannedEdge = "edge ({}, {}) was not planned for this graph";
inline constexpr std::string_view kEntriesValuesLength = "a store was given {} keys but {} values";
inline constexpr std::string_view kTooManyEntries =
    "a store holds at most {} entries, but {} were given";
inline constexpr std::string_view kEncodeAttempts =
    "no placement of the entries was found in {} attempts";
inline constexpr std::string_view kDuplicateKeys =
    "rows {} and {} have the same key bytes (their cells joined give the same text); "
    "a store holds each key once";

// Faults of the parties' toolkit operations (the module never raises these).
inline constexpr std::string_view kCancelled = "the operation was cancelled";
inline constexpr std::string_view kOutputLength =
    "an output of {} bytes was given where {} bytes are needed";
inline constexpr std::string_view kColumnOffsets =
    "column {} has offsets that decrease or point past its data";
inline constexpr std::string_view kColumnRows = "column {} has {} offsets where {} rows need {}";
inline constexpr std::string_view kCellTooLong =
    "row {} of column {} is longer than a length prefix can say ({} bytes)";
// The zero-sum masks that the two banks add to their shares.
inline constexpr std::string_view kMaskKeyUnusable =
    "The counterpart bank's mask key is not usable.";
inline constexpr std::string_view kMaskBatchTooLarge =
    "a batch of {} records is too large to mask (at most {} records)";

// The type checks that the operations make on their arguments.
inline constexpr std::string_view kPublicKeyType =
    "The public key object should be of type `bytes`.";
inline constexpr std::string_view kSenderOkvsType =
    "The sender_okvs object should be of type `bytes`.";
inline constexpr std::string_view kReceiverOkvsType =
    "The receiver_okvs object should be of type `bytes`.";
inline constexpr std::string_view kCiphertextsType =
    "The ciphertexts object should be of type `bytes`.";
inline constexpr std::string_view kSenderCiphertextsType =
    "The sender_ciphertexts object should be of type `bytes`.";
inline constexpr std::string_view kReceiverCiphertextsType =
    "The receiver_ciphertexts object should be of type `bytes`.";
inline constexpr std::string_view kBankSecretKeyType =
    "The bank_secret_key object should be of type `bytes`.";
inline constexpr std::string_view kPointsType = "The points object should be of type `bytes`.";
inline constexpr std::string_view kTessaraSecretKeyType =
    "The tessara_secret_key object should be of type `bytes`.";
// A failed bytes check: its message, ": " and what follows.
inline constexpr std::string_view kFailedCheck = "{}: {}";
// What follows ": " after a failed bytes check; the secret-key variant never shows contents.
inline constexpr std::string_view kFailedBytesConversion = "{} cannot be converted to 'bytes'";
inline constexpr std::string_view kFailedSecretConversion =
    "an object of type '{}' cannot be converted to 'bytes' (contents not shown: it is a key)";
// How that rendering shows the object received: a bytes-like object or a built-in container
// by its type and size only (any of them may hold a key), anything else by the start of its
// repr(), cut with an ellipsis and the full length when it is longer.
inline constexpr std::string_view kShownSized = "<{} object of {} {}>";
inline constexpr std::string_view kShownOpaque = "<{} object>";
inline constexpr std::string_view kShownCut = "{}... ({} characters)";
inline constexpr std::string_view kByte = "byte";
inline constexpr std::string_view kBytes = "bytes";
inline constexpr std::string_view kItem = "item";
inline constexpr std::string_view kItems = "items";

// The module's own surface.
inline constexpr std::string_view kModuleDoc =
    "A Python module for the cryptographic operations necessary to do feature extraction "
    "(element matching in two datasets).";
inline constexpr std::string_view kKeyGenDoc =
    "Generates a key pair for this party, returning a tuple with (public_key: bytes, "
    "secret_key: bytes).";
inline constexpr std::string_view kBuildOkvsDoc =
    "Builds an OKVS for one party. Takes the public key of this party and the data from the "
    "database, which is a list of rows. Each row is a list of the relevant columns as a String.";
inline constexpr std::string_view kPanicName = "velmora.PanicException";
inline constexpr std::string_view kPanicDoc =
    "Raised when the native code of the velmora module panics (an internal check failed).\n\n"
    "Like SystemExit, it derives from BaseException, not Exception, so that it will typically "
    "propagate all the way up the stack and make the interpreter exit.";
inline constexpr std::string_view kPanicFallback = "the native code of velmora panicked";
inline constexpr std::string_view kReinitialised =
    "velmora may only be initialised once per interpreter process";
inline constexpr std::string_view kAppendAllFailed = "could not append __name__ to __all__: {}";
inline constexpr std::string_view kAllNotList = "__all__ of velmora is not a list";
inline constexpr std::string_view kPythonApiFailed = "Python API call failed";
inline constexpr std::string_view kNoErrorSet = "attempted to fetch exception but none was set";
inline constexpr std::string_view kDiagnostic = "velmora: internal fault at {}:{}: {}";

// Binding and conversion.
inline constexpr std::string_view kTooManyPositional =
    "{}() takes {} positional arguments but {} {} given";
inline constexpr std::string_view kTooManyPositionalRange =
    "{}() takes from {} to {} positional arguments but {} {} given";
inline constexpr std::string_view kWas = "was";
inline constexpr std::string_view kWere = "were";
inline constexpr std::string_view kUnexpectedKeyword =
    "{}() got an unexpected keyword argument '{}'";
inline constexpr std::string_view kMultipleValues = "{}() got multiple values for argument '{}'";
inline constexpr std::string_view kMissingArguments = "{}() missing {} required {} {}: {}";
inline constexpr std::string_view kPositional = "positional";
inline constexpr std::string_view kArgument = "argument";
inline constexpr std::string_view kArguments = "arguments";
inline constexpr std::string_view kQuotedName = "'{}'";
inline constexpr std::string_view kListPair = " and ";
inline constexpr std::string_view kListComma = ", ";
inline constexpr std::string_view kListLast = ", and ";
inline constexpr std::string_view kStrIsNotRows = "a str cannot be extracted into a list";
inline constexpr std::string_view kCannotConvert = "'{}' object cannot be converted to '{}'";
inline constexpr std::string_view kSequenceTypeName = "Sequence";
inline constexpr std::string_view kStringTypeName = "PyString";
inline constexpr std::string_view kTypeNameFailed = "<failed to extract type name>";
inline constexpr std::string_view kArgumentPrefix = "argument '{}': {}";

// The UTF-8 text with every control character (C0, DEL and C1) written as an escape, \n, \r,
// \t or \xNN as in a Python repr(), so that it stays on one line and cannot steer a terminal.
std::string escape_controls(std::string_view text);

// The same, of at most max_characters characters (an escape counts as its length): the text
// stops before the first character or escape that would not fit, and cut tells that it did.
struct Escaped {
  std::string text;
  bool cut = false;
};
Escaped escape_controls(std::string_view text, std::size_t max_characters);

// Replaces each "{}" of the template, in order, by the next value (decimal for numbers).
std::string fill(std::string_view text, std::initializer_list<std::uint64_t> numbers);
std::string fill(std::string_view text, std::initializer_list<std::string_view> words);

}  // namespace velmora::messages
