// The gateway protocol's names and byte-level helpers (messages in native/proto/gateway.proto).
#pragma once

#include <string>
#include <string_view>

namespace gateway {
class SpeechRequest;
class SpeechResponse;
}  // namespace gateway

namespace peld::gateway {

// The name of an event type or error code as the program shows it ("LlmComplete",
// "AuthFailed"); a value outside the table reads as "Unspecified".
std::string_view event_type_name(int value);
std::string_view error_code_name(int value);

// The "gateway-event" payload: the event type's name in upper case with an underscore
// between its words ("LLM_PROCESSING").
std::string gateway_event_payload(int event_type);

// The bytes of one stream message.
std::string encode_speech_request(const ::gateway::SpeechRequest& request);

// Decodes one stream message. On failure answers false and sets *error to a text naming
// the path of messages and fields from the outermost and the cause, for instance
// "failed to decode Protobuf message: SpeechResponse.response: Transcript.confidence:
// invalid wire type: Varint (expected ThirtyTwoBit)".
bool decode_speech_response(std::string_view bytes, ::gateway::SpeechResponse& out, std::string* error);

}  // namespace peld::gateway
