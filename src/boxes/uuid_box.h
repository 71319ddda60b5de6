// 'uuid' boxes (ISO/IEC 14496-12 4.2, vendor extensions): accepted at the top level and in 'moov'
// and 'trak' so that reading stays in step with the file; the payload is passed over and nothing
// of it is kept. The 16-byte extended type stays available through userType().
#pragma once

#include "boxes/box.h"

namespace mp4demux {

class UuidBox : public Box {
 public:
  using Box::Box;

 protected:
  // Passes over the payload by its full 64-bit size: 0, or 30 when it runs past the end of the
  // data; -60 when the declared size is smaller than the header.
  Result readPayload(ByteStream& s) override;
};

}  // namespace mp4demux
