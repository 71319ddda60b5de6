// Deliverers: the sinks that the engine calls with the pieces of an attached track. A stream's
// deliverer forwards each piece and its unit description to the host's bufstream (push mode) or to
// the parser's fifos (pull mode); the instance's dummy deliverer takes nothing.
#pragma once

#include <cstdint>

#include "engine/engine_types.h"
#include "io/result.h"

namespace mp4demux {

struct DemuxInstance;
struct ParserContext;

// The info id of a unit description handed to a bufstream's info entry.
inline constexpr uint32_t kUnitInfoId = 0xD1000;

// A plain heap object. A stream's deliverer is owned by its parser's stream slot; the dummy
// deliverer by the instance. Neither owns what it points to.
class Mp4Deliverer final : public Sink {
 public:
  Mp4Deliverer() = default;

  // Binds a stream deliverer to a parser's stream slot. Null parser -> kInvalidArgument.
  Result bind(ParserContext* parser, int32_t slot, bool active);
  // Binds the dummy: owned by the instance, no stream slot, inactive. Null -> kInvalidArgument.
  Result bindDummy(DemuxInstance* instance);

  Result deliver(const UnitDescription& unit) override;
  bool isActive() override { return active_ != 0; }
  void reset() override {}

  ParserContext* parser() const { return parser_; }
  int32_t slot() const { return slot_; }

 private:
  ParserContext* parser_ = nullptr;    // non-owning; null for the dummy
  DemuxInstance* instance_ = nullptr;  // non-owning; set for the dummy only
  int32_t slot_ = -1;                  // the parser's stream slot; -1 = none
  uint8_t active_ = 0;
};

// The instance's dummy deliverer, bound with no stream and inactive; null when it cannot be made.
Mp4Deliverer* createDummyDeliverer(DemuxInstance& instance);
// Destroys a deliverer made by this layer (null is ignored).
void destroyDeliverer(Mp4Deliverer* deliverer);

}  // namespace mp4demux
