/*
 * Turns gateway messages into bytes and back, and event and error numbers into text. A response is
 * decoded in two steps: a Walker first checks the raw bytes against the message descriptor, and
 * the protobuf parser runs only if that finds no fault. The Walker moves one cursor through nested
 * messages and keeps the path of the fields it is inside, so a failure can say both where and why.
 * The name tables serve the lookups by number, and the event payload is built from the same names.
 */
#include "gateway/protocol.h"

#include "core/text.h"

#include "gateway.pb.h"

#include <google/protobuf/descriptor.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace peld::gateway {

namespace {

// Indexed by the numeric event value, so the order of the entries matters. Entry 0 also stands in
// for numbers outside the table.
constexpr std::array<std::string_view, 10> kEventTypeNames = {
    "Unspecified",   "SessionStarted", "Reconnecting", "Rotating",      "EndpointStart",
    "EndpointEnd",   "Warning",        "SessionEnded", "LlmProcessing", "LlmComplete"};

constexpr std::array<std::string_view, 7> kErrorCodeNames = {
    "Unspecified",      "AuthFailed",     "RateLimited",  "UpstreamUnavailable",
    "BadAudioFormat",   "SessionTimeout", "InternalError"};

// ---- explaining a failed decode ------------------------------------------------------------
//
// The protobuf parser only says that a message did not parse. The stream's error report
// names where and why, so a failed parse is walked again over the raw wire format with the
// message descriptors at hand.

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

constexpr int kRecursionLimit = 100;

enum WireType : int { kVarint = 0, kFixed64 = 1, kLen = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

std::string_view wire_type_name(int w) {
  switch (w) {
    case kVarint: return "Varint";
    case kFixed64: return "SixtyFourBit";
    case kLen: return "LengthDelimited";
    case kStartGroup: return "StartGroup";
    case kEndGroup: return "EndGroup";
    case kFixed32: return "ThirtyTwoBit";
    default: return "Invalid";
  }
}

int expected_wire_type(const FieldDescriptor* f) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64: return kFixed64;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32: return kFixed32;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE: return kLen;
    case FieldDescriptor::TYPE_GROUP: return kStartGroup;
    // The remaining types (the plain and zigzag integers, bool and enum) travel as varints.
    default: return kVarint;
  }
}

// Good for one walk: the cursor only moves forward, and after a fault the path stays as it was at
// that point for path() to report.
class Walker {
 public:
  explicit Walker(const std::uint8_t* p) : p_(p) {}

  // Walks one message up to `end`; answers the cause of the first fault, or nullopt.
  // `group` is the field number of the group being read (0 when not in a group).
  std::optional<std::string> message(const Descriptor* d, const std::uint8_t* end, int depth, int group) {
    // The outermost message has depth 0, so 100 levels below it pass and the next one fails.
    // Groups count as levels too, which bounds the recursion on hostile nesting.
    if (depth > kRecursionLimit) return fail("recursion limit reached");
    while (p_ < end) {
      auto key = varint(end);
      if (!key) return fail("invalid varint");
      // A key holds the field number above three bits of wire type: 0x12 is 18, so wire type 2 and
      // field 2.
      if (*key > 0xFFFFFFFFull) return fail("invalid key value: " + std::to_string(*key));
      int wire = static_cast<int>(*key & 7);
      auto number = static_cast<std::uint32_t>(*key >> 3);
      if (wire > 5) return fail("invalid wire type value: " + std::to_string(wire));
      if (number == 0) return fail("invalid tag value: 0");
      if (wire == kEndGroup) {
        // A group has no length, only an end tag with its own field number. Returning here leaves
        // the cursor just behind that tag, where the enclosing message goes on.
        if (group != 0 && static_cast<int>(number) == group) return std::nullopt;
        return fail("unexpected end group tag");
      }
      // Inside an unknown group there is no descriptor, so its fields are checked for structure
      // alone.
      const FieldDescriptor* f = d ? d->FindFieldByNumber(static_cast<int>(number)) : nullptr;
      if (f) {
        // A member of a oneof is reported under the name of the oneof. The synthetic oneof behind
        // a proto3 optional field does not count as one.
        path_.push_back(std::string(d->name()) + "." +
                        (f->real_containing_oneof() ? f->real_containing_oneof()->name() : f->name()));
        int want = expected_wire_type(f);
        // Repeated scalars may come one by one or packed into one length-delimited block, so both
        // wire types are accepted.
        bool packable = f->is_repeated() && want != kLen && want != kStartGroup;
        if (wire != want && !(packable && wire == kLen)) {
          return fail("invalid wire type: " + std::string(wire_type_name(wire)) + " (expected " +
                      std::string(wire_type_name(want)) + ")");
        }
      }
      if (auto e = value(f, wire, static_cast<int>(number), end, depth)) return e;
      // Reached only on success: a fault returns earlier and leaves the segments of its enclosing
      // fields in place.
      if (f) path_.pop_back();
    }
    if (p_ > end) return fail("buffer underflow");
    // The bytes ran out before the group's end tag.
    if (group != 0) return fail("buffer underflow");
    return std::nullopt;
  }

  std::string path() const {
    std::string out;
    for (const auto& seg : path_) {
      out += seg;
      out += ": ";
    }
    return out;
  }

 private:
  std::optional<std::string> value(const FieldDescriptor* f, int wire, int number, const std::uint8_t* end,
                                   int depth) {
    switch (wire) {
      case kVarint:
        if (!varint(end)) return fail("invalid varint");
        return std::nullopt;
      case kFixed64: return skip(8, end);
      case kFixed32: return skip(4, end);
      case kStartGroup: {
        const Descriptor* inner = f && f->type() == FieldDescriptor::TYPE_GROUP ? f->message_type() : nullptr;
        return message(inner, end, depth + 1, number);
      }
      case kLen: {
        auto len = varint(end);
        if (!len) return fail("invalid varint");
        // Compared as a remaining size before the pointer is moved, so a huge length cannot carry
        // it past the buffer.
        if (*len > static_cast<std::uint64_t>(end - p_)) return fail("buffer underflow");
        const std::uint8_t* stop = p_ + *len;
        if (f && f->type() == FieldDescriptor::TYPE_MESSAGE) {
          if (auto e = message(f->message_type(), stop, depth + 1, 0)) return e;
        } else if (f && f->type() == FieldDescriptor::TYPE_STRING &&
                   !text::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(p_), static_cast<size_t>(*len)))) {
          return fail("invalid string value: data is not UTF-8 encoded");
        }
        // Steps over contents that were not walked: strings, bytes, packed blocks and unknown
        // fields.
        p_ = stop;
        return std::nullopt;
      }
      default: return fail("invalid wire type value: " + std::to_string(wire));
    }
  }

  std::optional<std::string> skip(size_t n, const std::uint8_t* end) {
    if (static_cast<size_t>(end - p_) < n) return fail("buffer underflow");
    p_ += n;
    return std::nullopt;
  }

  // Seven bits per byte, lowest first: AC 02 gives 44 + (2 << 7) = 300. Answers nullopt when the
  // bytes end early or the value does not fit 64 bits.
  std::optional<std::uint64_t> varint(const std::uint8_t* end) {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (p_ >= end) return std::nullopt;
      std::uint8_t b = *p_++;
      // The tenth byte has room for bit 63 alone; a larger value would overflow or ask for an
      // eleventh byte.
      if (shift == 63 && b > 1) return std::nullopt;
      v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return v;
    }
    return std::nullopt;
  }

  static std::optional<std::string> fail(std::string cause) { return cause; }

  const std::uint8_t* p_;
  std::vector<std::string> path_;
};

}  // namespace

std::string_view event_type_name(int value) {
  if (value < 0 || value >= static_cast<int>(kEventTypeNames.size())) return kEventTypeNames[0];
  return kEventTypeNames[static_cast<size_t>(value)];
}

std::string_view error_code_name(int value) {
  if (value < 0 || value >= static_cast<int>(kErrorCodeNames.size())) return kErrorCodeNames[0];
  return kErrorCodeNames[static_cast<size_t>(value)];
}

std::string gateway_event_payload(int event_type) {
  std::string out;
  // ASCII by hand: the C library's case mapping follows the user's locale, and in a Turkish
  // one it leaves i as it is.
  for (char c : event_type_name(event_type)) {
    const bool upper = c >= 'A' && c <= 'Z';
    // An underscore goes before each capital but the first: "SessionStarted" becomes
    // "SESSION_STARTED".
    if (upper && !out.empty()) out += '_';
    out += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

std::string encode_speech_request(const ::gateway::SpeechRequest& request) { return request.SerializeAsString(); }

bool decode_speech_response(std::string_view bytes, ::gateway::SpeechResponse& out, std::string* error) {
  // The walk comes first: protobuf's parser would file a known field that arrives with the
  // wrong wire type among the unknown fields instead of failing the message.
  const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes.data());
  Walker w(begin);
  auto cause = w.message(::gateway::SpeechResponse::descriptor(), begin + bytes.size(), 0, 0);
  if (!cause && out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return true;
  // If the walk passed but the parser refused, the path is empty again and the general cause is
  // used.
  if (error) *error = "failed to decode Protobuf message: " + w.path() + cause.value_or("SpeechResponse: invalid message");
  // The caller gets an empty message on failure, not a partly parsed one or what it held before.
  out.Clear();
  return false;
}

}  // namespace peld::gateway
