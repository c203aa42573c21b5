#pragma once

#include <cstdint>
#include <initializer_list>

namespace prismet {

// The modifier keys and mouse buttons a key-down can carry, in their bit order.
enum TShiftMember : std::uint8_t { ssShift, ssAlt, ssCtrl, ssLeft, ssRight, ssMiddle, ssDouble };

// A set of TShiftMember, held as bits 0-6 (values 1, 2, 4, ... 64).
class TShiftState {
public:
    constexpr TShiftState() = default;
    constexpr TShiftState(std::initializer_list<TShiftMember> members) {
        for (const TShiftMember member : members)
            Bits_ = static_cast<std::uint8_t>(Bits_ | Bit(member));
    }

    // The set whose bits are those of `bits` below 128; higher bits are dropped.
    static constexpr TShiftState FromBits(unsigned bits) {
        TShiftState state;
        state.Bits_ = static_cast<std::uint8_t>(bits & 0x7Fu);
        return state;
    }

    constexpr bool Contains(TShiftMember member) const { return (Bits_ & Bit(member)) != 0; }
    constexpr unsigned Bits() const { return Bits_; }

    friend constexpr bool operator==(TShiftState, TShiftState) = default;

private:
    static constexpr std::uint8_t Bit(TShiftMember member) {
        return static_cast<std::uint8_t>(1u << member);
    }

    std::uint8_t Bits_ = 0;
};

} // namespace prismet
