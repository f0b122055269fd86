#include "driver/asio/reset_state.h"

#include "driver/asio/asio_ours.h"

void ResetState::Recheck() {
    ScopedLock guard(resetLock);
    if (owner != nullptr && reported) {
        ASIOLong inputs = 0;
        ASIOLong outputs = 0;
        owner->ChannelTotals(&inputs, &outputs);
        channelsChanged = inputs != reportedInputs || outputs != reportedOutputs;
    }
}
