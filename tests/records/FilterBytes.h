#pragma once

// Hand-written filter streams: entries and whole filters field by field, as the wire has them.

#include "RecordTestBytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace RecordTest
{
struct SEvent
{
    std::uint32_t event;
    std::uint32_t rate;
    std::uint32_t counter;
};

inline Bytes Entry(std::uint32_t roughMask, std::uint32_t eventMask,
                   std::vector<SEvent> events = {})
{
    Bytes out =
        Cat({U32(roughMask), U32(eventMask), U32(static_cast<std::uint32_t>(events.size()))});
    for (const SEvent &e : events)
        out = Cat({out, U32(e.event), U32(e.rate), U32(e.counter)});
    return out;
}

inline Bytes Filter(std::uint32_t version, const Bytes &allSites,
                    std::vector<std::pair<std::int32_t, Bytes>> sites, const Bytes &trailer)
{
    Bytes out = Cat({U32(version), allSites, U32(static_cast<std::uint32_t>(sites.size()))});
    for (const auto &[site, entry] : sites)
        out = Cat({out, U32(static_cast<std::uint32_t>(site)), entry});
    return Cat({out, trailer});
}

// The version-3 trailer of an empty identity: empty name, nil id, token of length 0.
inline Bytes EmptyIdentity()
{
    return Cat({U32(0), Zeros(16), U32(0)});
}

// A filter saves its content and pads it with zero bytes up to its version-3 size.
inline void ExpectSaved(const Bytes &content, const IPersistData &filter)
{
    const Bytes saved = Saved(filter);
    ASSERT_GE(saved.size(), content.size());
    EXPECT_EQ(content, TruncateTo(saved, content.size()));
    EXPECT_EQ(Zeros(saved.size() - content.size()),
              Bytes(saved.begin() + static_cast<std::ptrdiff_t>(content.size()), saved.end()));
}
} // namespace RecordTest
