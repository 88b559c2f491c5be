#include "mondrix/Guid.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>

namespace mondrix {
namespace utility {

Guid::Guid() { bytes_.fill(0); }

Guid Guid::CreateUnique() {
  // One generator per thread: boost's generator is not thread-safe, and seeding
  // one per call would read the system's random source every time.
  thread_local boost::uuids::random_generator generator;
  const boost::uuids::uuid id = generator();
  Guid g;
  std::copy(id.begin(), id.end(), g.bytes_.begin());
  return g;
}

std::string Guid::AsUTF8String() const {
  boost::uuids::uuid id;
  std::copy(bytes_.begin(), bytes_.end(), id.begin());
  return boost::uuids::to_string(id);
}

wstring16 Guid::AsString() const {
  const std::string text = AsUTF8String();
  return AsciiToUTF16(text.data(), static_cast<unsigned>(text.size()));
}

bool Guid::IsNil() const {
  return std::all_of(bytes_.begin(), bytes_.end(), [](unsigned char b) { return b == 0; });
}

}  // namespace utility
}  // namespace mondrix
