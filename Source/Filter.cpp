#include "Filter.h"

namespace TXLNK
{
CFilter::CFilter() = default;

// Goes through the filter's own copy, which ignores its source: the copy starts empty.
CFilter::CFilter(const CFilter &other) : IPersistData(other), m_FilterData(other.m_FilterData)
{
}

// Deliberately copies nothing: the target keeps its entries, counters, version and identity.
CFilter &CFilter::operator=(const CFilter & /*other*/)
{
    return *this;
}

CFilter::~CFilter() = default;

bool CFilter::loadData(const unsigned char *data, size_t size)
{
    return m_FilterData.loadData(data, size);
}

void CFilter::saveData(unsigned char *buffer, size_t size) const
{
    m_FilterData.saveData(buffer, size);
}

size_t CFilter::getSize() const
{
    return m_FilterData.getSize();
}

void CFilter::SetVersion(unsigned version)
{
    m_FilterData.SetVersion(version);
}

bool CFilter::SetFilter(CFilterData &other)
{
    m_FilterData.Clear();
    return m_FilterData.Add(other);
}

bool CFilter::AddFilter(CFilterData &other)
{
    return m_FilterData.Add(other);
}

bool CFilter::RemoveFilter(CFilterData &other)
{
    return m_FilterData.Remove(other);
}

bool CFilter::IsEventValid(long site, unsigned event)
{
    return m_FilterData.IsValid(site, event);
}
} // namespace TXLNK
