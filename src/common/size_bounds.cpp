/*
 * Holds protobuf messages to the size bounds in two independent ways: one function shortens
 * oversized text in place through reflection, the other measures the serialised message and
 * answers with an error. Shortening fields does not bound the whole message, because repeated and
 * nested fields keep their size.
 */
#include "common/size_bounds.hpp"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace nodewarden {

bool BoundTextFields(google::protobuf::Message& message, size_t max_bytes) {
  namespace pb = google::protobuf;
  const pb::Descriptor* type = message.GetDescriptor();
  const pb::Reflection* reflection = message.GetReflection();
  bool cut = false;
  for (int i = 0; i < type->field_count(); ++i) {
    const pb::FieldDescriptor* field = type->field(i);
    // CPPTYPE_STRING covers bytes fields as well as string ones, so both are cut.
    if (field->is_repeated() || field->cpp_type() != pb::FieldDescriptor::CPPTYPE_STRING) continue;
    std::string scratch;
    const std::string& value = reflection->GetStringReference(message, field, &scratch);
    if (value.size() <= max_bytes) continue;
    // The prefix may view the field's own storage, so it is copied before SetString replaces that
    // storage.
    reflection->SetString(&message, field, std::string(Utf8Prefix(value, max_bytes)));
    cut = true;
  }
  return cut;
}

Status CheckSendSize(const google::protobuf::MessageLite& message, std::string_view what) {
  const size_t size = message.ByteSizeLong();
  if (size <= kMaxSendBytes) return {};
  return Fail(Error::Invalid(fmt::format("{} of {} bytes is over the {}-byte limit of one message",
                                         what, size, kMaxSendBytes)));
}

}  // namespace nodewarden
