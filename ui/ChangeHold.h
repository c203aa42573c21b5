#pragma once

namespace prismet {

// What a signalled source that can hold its signal offers the sampler, which asks for it by
// casting: while changes keep coming the sampler reads again within the read period whatever
// happens, so the source need not signal meanwhile, only keep count.
class ChangeHold {
public:
    virtual ~ChangeHold() = default;

    // The sampler will read again within the read period and then asks ChangedSinceRead();
    // until that answers false the source need not signal.
    virtual void HoldChanges() = 0;
    // Whether the pointer or the pixel under it may have changed since the last read, counting
    // what came during a hold. A false answer ends the hold.
    virtual bool ChangedSinceRead() = 0;
};

} // namespace prismet
