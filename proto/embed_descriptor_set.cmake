# Writes OUTPUT, a C++ source defining proto::compiled_descriptor_set() over
# the bytes of INPUT (a serialized FileDescriptorSet).
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp" "// Generated from the service's .proto files at build time.
#include \"proto/reflection.h\"

namespace proto {
namespace {
constexpr unsigned char kDescriptorSet[] = {
${bytes}
};
}  // namespace

std::string_view compiled_descriptor_set() {
  return {reinterpret_cast<const char*>(kDescriptorSet), sizeof kDescriptorSet};
}

}  // namespace proto
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
