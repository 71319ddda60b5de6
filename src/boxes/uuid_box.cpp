#include "boxes/uuid_box.h"

namespace mp4demux {

Result UuidBox::readPayload(ByteStream& s) {
  // A size below the header (a 'uuid' smaller than 24 bytes) has no payload to pass over; the leaf
  // rule reports it.
  if (bytesRead() > size()) return finishLeaf(s, Result::kOk);
  const Result r = fieldSkip(s, size() - bytesRead());
  if (isError(r)) return r;
  return finishLeaf(s, r);
}

}  // namespace mp4demux
