#pragma once

// One filter tested for a run of messages in a row, as the dispatcher's worker tests an endpoint's
// filter for a burst of frames: the frames of a burst are mostly of one site and event.

#include "Filter.h"
#include "FilterData.h"

namespace TXLNK
{
namespace detail
{
// Answers IsEventValid for the messages of a run in their order, as the filter would one by one.
// A message of the same site and event as the one before gets that one's answer without a new
// test when no rate counter took part in it: such an answer depends on the entries alone, and only
// rate counters change while the run lasts. A rated event is tested every time, so its counter
// advances exactly as with single tests.
//
// Lives for one run, made and used under the lock that guards the filter, so the entries cannot
// change (a filter change swaps them in under that lock).
class CFilterRun
{
  public:
    explicit CFilterRun(CFilter &filter) : m_Data(filter.m_FilterData)
    {
    }
    CFilterRun(const CFilterRun &) = delete;
    CFilterRun &operator=(const CFilterRun &) = delete;

    bool IsEventValid(long site, unsigned event)
    {
        if (m_bKnown && site == m_lSite && event == m_uEvent)
            return m_bAnswer;
        bool counted = false;
        m_bAnswer = m_Data.Test(site, event, counted);
        m_bKnown = !counted;
        m_lSite = site;
        m_uEvent = event;
        return m_bAnswer;
    }

  private:
    CFilterData &m_Data;
    // The last answer, when it can be given again for the same site and event.
    bool m_bKnown = false;
    bool m_bAnswer = false;
    long m_lSite = 0;
    unsigned m_uEvent = 0;
};
} // namespace detail
} // namespace TXLNK
