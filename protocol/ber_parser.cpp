/*
 * Cuts BER values out of octets that may arrive in pieces and builds trees of value objects from
 * them. parse() installs the build budget and runs parseOctets(), whose header states lead to
 * startValue(), which asks the factory or the innermost open value for an object. A primitive
 * takes contents until finishPrimitive(); a constructed value stays on stack_ until closeValue(),
 * reached through an end-of-contents or a used-up definite length. Octets are counted to the
 * innermost open value and passed to its parent at closing, and finished messages queue in done_.
 */
#include "protocol/ber_parser.h"

#include <algorithm>
#include <typeinfo>

#include "common/type_name.h"

namespace protocol {

BerProtocol::~BerProtocol() = default;

void throwUnknownTag(int tag) { throw EBer("Unknown tag " + std::to_string(tag)); }

BerParser::BerParser(const BerProtocol& protocol, bool legacy)
    : protocol_(&protocol), legacy_(legacy) {}

BerParser::~BerParser() {
    // A primitive being read belongs to its parent when it owns its target;
    // one without a parent is a half-read message.
    if (current_ != nullptr && (stack_.empty() || !current_->ownsTarget())) delete current_;
    // Inner values belong to their parents, except list adaptors and
    // skippers; the outermost is a half-read message.
    for (std::size_t i = stack_.size(); i-- > 1;) {
        if (stack_[i].value->isList()) delete stack_[i].value;
    }
    if (!stack_.empty()) delete stack_[0].value;
}

std::unique_ptr<BerValue> BerParser::takeMessage() {
    if (done_.empty()) return nullptr;
    std::unique_ptr<BerValue> message = std::move(done_.front());
    done_.pop_front();
    return message;
}

std::size_t BerParser::parse(const uint8_t* data, std::size_t count, Stop stop) {
    // Makes this parser's budget the thread's current one for the call and puts the previous one
    // back even when an error is thrown. budget_ itself outlives the call, so a message arriving
    // in pieces adds to one total.
    BuildScope scope(&budget_);
    try {
        return parseOctets(data, count, stop);
    } catch (EBer& e) {
        e.setContext(e.context() + ", BerReader: " + path());
        throw;
    }
}

std::string BerParser::path() const {
    std::string text;
    for (const Entry& entry : stack_) {
        if (!text.empty()) text += ", ";
        text += kvtype::nameOf(typeid(*entry.value));
        text += ':';
        text += std::to_string(entry.nextIndex);
    }
    return text;
}

namespace {

[[noreturn]] void throwOverrun() {
    throw EBer("Element exceeds the definite length of its enclosing value");
}

[[noreturn]] void throwTooLarge() {
    throw EBer("Message exceeds maximum size of " + std::to_string(BerParser::kMaxMessage));
}

}  // namespace

// Called for every octet of a message's headers: kept inline in the loop.
inline void BerParser::countInto(Entry& entry, uint64_t octets) {
    entry.consumed += octets;
    if (entry.length != kIndefinite && entry.consumed > entry.length) throwOverrun();
}

inline void BerParser::countHeaderOctet() {
    if (++messageOctets_ > kMaxMessage) throwTooLarge();
    if (!stack_.empty()) countInto(stack_.back(), 1);
}

std::size_t BerParser::parseOctets(const uint8_t* data, std::size_t count, Stop stop) {
    std::size_t i = 0;
    stopped_ = false;
    while (i < count) {
        // Tested before anything is taken, so a message that already waits makes parse() return 0.
        // One completed by the last octet of the buffer ends the loop instead, with stopped()
        // false and hasMessage() true.
        if (stop == Stop::whileMessageWaits && !done_.empty()) {
            stopped_ = true;
            break;
        }
        if (state_ == kContents) {
            // startValue() has already checked the full length against the message and the
            // enclosing value, and it enters this state only for a length above zero, so each turn
            // moves forward.
            const uint64_t take = std::min<uint64_t>(length_ - received_, count - i);
            current_->readData(data + i, static_cast<std::size_t>(take));
            received_ += take;
            i += static_cast<std::size_t>(take);
            if (received_ == length_) finishPrimitive();
            continue;
        }
        const uint8_t octet = data[i++];
        switch (state_) {
            case kIdentifier:
                if (stack_.empty()) {
                    // Between messages: zero octets and block padding.
                    if (octet == 0x00 || octet == 0x19) break;
                    messageOctets_ = 0;
                    // The charge is cleared only when the next message begins, so built() still
                    // tells the cost of the last one.
                    budget_.reset();
                }
                countHeaderOctet();
                if ((octet & 0x1F) == 0x1F) {
                    tagBits_ = static_cast<uint8_t>(octet >> 5);
                    tagOctets_ = 0;
                    collected_ = 0;
                    state_ = kTagContinuation;
                } else if (octet == 0x00) {
                    state_ = kSecondEndOfContents;
                } else if (octet != 0x19) {
                    // Puts the number in the upper bits and the class and constructed flag in the
                    // lower three: 0x30 gives 16 * 8 + 1 = 129, which is BE_SEQ_CURRENT.
                    tag_ = (octet % 32) * 8 + octet / 32;
                    state_ = kLength;
                    // Mostly a short definite length follows in the same
                    // buffer: taken here as the length state would take it.
                    if (i < count && data[i] < 0x80) {
                        const uint8_t length = data[i++];
                        countHeaderOctet();
                        startValue(length);
                    } else if (i < count && data[i] == 0x80) {
                        ++i;
                        countHeaderOctet();
                        i += startIndefinite(data + i, count - i);
                        if (stopsAfterMessage(stop)) return i;
                    }
                }
                break;
            case kTagContinuation:
                countHeaderOctet();
                // Four groups of seven bits make a 28-bit number, so number * 8 + 7 still fits a
                // positive int.
                if (++tagOctets_ > 4) throw EBer("Tag field too long");
                collected_ = collected_ * 128 + (octet & 0x7F);
                if (!(octet & 0x80)) {
                    tag_ = static_cast<int>(collected_ * 8 + tagBits_);
                    state_ = kLength;
                }
                break;
            case kLength:
                countHeaderOctet();
                if (octet == 0x80) {
                    i += startIndefinite(data + i, count - i);
                    // An element read whole ended with its end-of-contents,
                    // which may have closed the message.
                    if (stopsAfterMessage(stop)) return i;
                } else if (octet < 0x80) {
                    startValue(octet);
                } else {
                    lengthCount_ = static_cast<uint8_t>(octet - 0x80);
                    if (octet > 0x84) throw EBer("Length field too long");
                    lengthOctets_ = 0;
                    collected_ = 0;
                    state_ = kLengthOctets;
                }
                break;
            case kLengthOctets:
                countHeaderOctet();
                if (++lengthOctets_ > 4) throw EBer("ExtLength field too long");
                // For 82 01 00, lengthCount_ is 2 and this collects 0x01, then 0x0100, so the
                // value starts with length 256.
                collected_ = (collected_ << 8) | octet;
                if (lengthOctets_ == lengthCount_) startValue(collected_);
                break;
            case kSecondEndOfContents:
                if (octet != 0) {
                    throw EBer("Length field nonzero after zero tag " + std::to_string(octet));
                }
                // Counted while the value is still open, so that closeValue() hands both octets of
                // the pair to the parent within consumed. They may use up the parent's length,
                // hence the check after closing.
                countHeaderOctet();
                state_ = kIdentifier;
                closeValue();
                checkEndOfList();
                if (stopsAfterMessage(stop)) return i;
                break;
            case kContents:
                break;
        }
    }
    return i;
}

// After an end-of-contents: whether the caller that stops there with a
// message completed is to be given it now.
inline bool BerParser::stopsAfterMessage(Stop stop) {
    if (stop != Stop::afterEndOfContents || done_.empty()) return false;
    stopped_ = true;
    return true;
}

std::size_t BerParser::startIndefinite(const uint8_t* data, std::size_t count) {
    if (const std::size_t whole = readElementWhole(data, count); whole != 0) return whole;
    startValue(kIndefinite);
    return 0;
}

// An element of a list read whole when all of it is in the buffer: the
// octets it may take stop where this message or the value that holds it
// must end, so that a value that would break either bound is read the
// ordinary way and refused there. While a message waits none is read
// whole: a caller that stops at an end-of-contents then sees each one.
std::size_t BerParser::readElementWhole(const uint8_t* data, std::size_t count) {
    // Only a constructed element directly inside an open list qualifies. With 62 or more values
    // open the shortcut is not tried, which leaves deep nesting to the exact test in startValue().
    if (stack_.empty() || !done_.empty() || !(tag_ & 1) || stack_.size() + 2 >= kMaxDepth) {
        return 0;
    }
    Entry& parent = stack_.back();
    if (!parent.value->isList()) return 0;
    // Neither subtraction can wrap: messageOctets_ is kept within kMaxMessage and consumed within
    // length by the checks made when they grow.
    uint64_t room = std::min<uint64_t>(count, kMaxMessage - messageOctets_);
    if (parent.length != kIndefinite) room = std::min(room, parent.length - parent.consumed);
    const uint64_t charged = budget_.built();
    std::size_t used = 0;
    try {
        used = parent.value->readElementWhole(tag_, data, static_cast<std::size_t>(room), legacy_);
    } catch (const EBer&) {
        // The error is dropped because the ordinary way reads the same octets again and reports
        // what is wrong with the right path. The charge is rewound below so that nothing is paid
        // for twice.
        used = 0;
    }
    if (used == 0) {
        budget_.rewind(charged);
        return 0;
    }
    ++parent.nextIndex;
    ++wholeElements_;
    messageOctets_ += used;
    countInto(parent, used);
    state_ = kIdentifier;
    checkEndOfList();
    return used;
}

void BerParser::startValue(uint64_t length) {
    state_ = kIdentifier;
    const bool topLevel = stack_.empty();
    // Bounds first: nothing is built for a value that breaks them.
    if ((tag_ & 1) && stack_.size() >= kMaxDepth) {
        throw EBer("Constructed values nested deeper than " + std::to_string(kMaxDepth));
    }
    if (length != kIndefinite) {
        if (messageOctets_ + length > kMaxMessage) throwTooLarge();
        if (!topLevel) {
            const Entry& parent = stack_.back();
            if (parent.length != kIndefinite && parent.consumed + length > parent.length) {
                throwOverrun();
            }
        }
    }

    BerValue* value;
    if (topLevel) {
        value = protocol_->create(tag_, legacy_).release();
    } else {
        Entry& parent = stack_.back();
        const uint32_t index = parent.nextIndex++;
        value = parent.value->newChild(index, tag_, legacy_);
    }

    if (value->tag(legacy_) != tag_) {
        error::assertFail("Internal server error, tag mismatch " +
                          std::to_string(value->tag(legacy_)) + " != " + std::to_string(tag_) +
                          (topLevel ? std::string(" at top level")
                                    : " child of " + kvtype::nameOf(typeid(*stack_.back().value))));
    }

    if (value->isConstructed()) {
        stack_.push_back(Entry{static_cast<BerConstructed*>(value), 0, 0, length});
        // A definite length of zero is used up at once, so the value closes here; closeValue()
        // refuses it if it still expects children.
        checkEndOfList();
        return;
    }
    auto* primitive = static_cast<BerPrimitive*>(value);
    if (topLevel && !protocol_->makesPrimitives()) {
        error::assertFail("Primitive object on top of stack");
    }
    // Set before the calls below that may throw, so that the destructor finds the value and frees
    // it when it has no other owner.
    current_ = primitive;
    if (length == kIndefinite) throw EBer("Indefinite length on tag " + std::to_string(tag_));
    primitive->readBegin(static_cast<std::size_t>(length));
    length_ = length;
    received_ = 0;
    messageOctets_ += length;
    if (length > 0) {
        state_ = kContents;
    } else {
        finishPrimitive();
    }
}

void BerParser::finishPrimitive() {
    state_ = kIdentifier;
    if (stack_.empty()) {
        // A primitive message is complete with its contents.
        if (!protocol_->makesPrimitives()) error::assertFail("Stack empty");
        BerPrimitive* message = current_;
        // Ownership passes to the local pointer before readDone(), which may throw; with current_
        // still set the destructor would delete the message again.
        current_ = nullptr;
        std::unique_ptr<BerValue> owned(message);
        owned->readDone();
        done_.push_back(std::move(owned));
        messageOctets_ = 0;
        return;
    }
    countInto(stack_.back(), length_);
    current_->readDone();
    // Such a value has just decoded into a variable held elsewhere and is no longer needed. One
    // that owns its target is part of the tree and stays with its parent.
    if (!current_->ownsTarget()) delete current_;
    current_ = nullptr;
    checkEndOfList();
}

void BerParser::closeValue() {
    if (stack_.empty()) error::assertFail("Stack empty");
    Entry& entry = stack_.back();
    if (static_cast<int64_t>(entry.nextIndex) < entry.value->childCount()) {
        throw EBer("Got to few fields of constructed value");
    }
    entry.value->readDone();
    const Entry closed = entry;
    stack_.pop_back();
    if (stack_.empty()) {
        done_.emplace_back(closed.value);
        messageOctets_ = 0;
        return;
    }
    // Freed before countInto(), which may throw: the adaptor is already off the stack, so the
    // destructor would not reach it.
    if (closed.value->isList()) delete closed.value;
    countInto(stack_.back(), closed.consumed);
}

void BerParser::checkEndOfList() {
    // A loop, because closing one value can use up the length of the next. If a parent of length 5
    // holds 30 03 02 01 07, it counts the two header octets itself; the child closes at 3, passes
    // them on, and the parent closes at 5.
    while (!stack_.empty() && stack_.back().length != kIndefinite &&
           stack_.back().consumed == stack_.back().length) {
        closeValue();
    }
}

}  // namespace protocol
