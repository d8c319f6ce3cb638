#pragma once

#include "TarvexExport.h"
#include "tamrin/PersistData.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <vector>

// An ordered list of persistable records of one type, which it owns (records are copied in).
// T is an IPersistData record with a default constructor, copy construction and copy assignment.
// There are no move operations: moving a vector copies its records and leaves the source intact.
//
// Serialised form, little-endian:
//   offset 0  u32  c, the record count
//   offset 4  ...  c records back to back, each in T's own form
//
// loadData refuses a buffer shorter than the vector's present content serialises to, so load into
// a fresh vector. No lock: one thread at a time.
template <class T> class TXLNK_API CPersistableVector : public IPersistData
{
  public:
    using iterator = typename std::vector<T>::iterator;
    using const_iterator = typename std::vector<T>::const_iterator;

    CPersistableVector() = default;
    CPersistableVector(const CPersistableVector &other)
        : IPersistData(other), m_vecRecords(other.m_vecRecords)
    {
    }
    CPersistableVector &operator=(const CPersistableVector &other)
    {
        IPersistData::operator=(other);
        m_vecRecords = other.m_vecRecords;
        return *this;
    }
    ~CPersistableVector() override = default;

    // Unchecked, as for std::vector: index must be below size().
    T &operator[](size_t index)
    {
        assert(index < m_vecRecords.size());
        return m_vecRecords[index];
    }

    iterator begin()
    {
        return m_vecRecords.begin();
    }
    const_iterator cbegin() const
    {
        return m_vecRecords.cbegin();
    }
    iterator end()
    {
        return m_vecRecords.end();
    }
    const_iterator cend() const
    {
        return m_vecRecords.cend();
    }

    size_t size() const
    {
        return m_vecRecords.size();
    }
    void clear()
    {
        m_vecRecords.clear();
    }
    void reserve(size_t count)
    {
        m_vecRecords.reserve(count);
    }
    void push_back(T &record)
    {
        m_vecRecords.push_back(record);
    }
    void push_back(const T &record)
    {
        m_vecRecords.push_back(record);
    }

    // Removes [first, last); returns an iterator at the position of first.
    iterator erase(const_iterator first, const_iterator last)
    {
        return m_vecRecords.erase(first, last);
    }
    // Careful: unlike std::vector, this removes the record at position AND every record after it,
    // exactly as erase(position, end()). Returns the new end.
    iterator erase(const_iterator position)
    {
        return m_vecRecords.erase(position, m_vecRecords.cend());
    }

    size_t getSize() const override
    {
        size_t total = 4;
        for (const T &record : m_vecRecords)
            total += record.getSize();
        return total;
    }

    void saveData(unsigned char *buffer, size_t size) const override
    {
        if (buffer == nullptr || size < getSize())
            return;
        const auto count = static_cast<std::uint32_t>(m_vecRecords.size());
        for (int i = 0; i < 4; ++i)
            buffer[i] = static_cast<unsigned char>(count >> (8 * i));
        size_t offset = 4;
        for (const T &record : m_vecRecords)
        {
            if (offset > size)
                return;
            record.saveData(buffer + offset, size - offset);
            offset += record.getSize();
        }
    }

    // False for a null or short buffer, for a count the buffer cannot hold (the vector is then
    // empty and no storage was made for the count) and when the records run past the end. A record
    // that does not load stays default and the next one is read after its default size.
    bool loadData(const unsigned char *data, size_t size) override
    {
        if (data == nullptr || size < getSize())
            return false;
        m_vecRecords.clear();
        const std::uint32_t count = static_cast<std::uint32_t>(data[0]) |
                                    (static_cast<std::uint32_t>(data[1]) << 8) |
                                    (static_cast<std::uint32_t>(data[2]) << 16) |
                                    (static_cast<std::uint32_t>(data[3]) << 24);
        // Every record takes at least the size of an empty one, so a count that the bytes behind it
        // cannot hold is refused before anything is allocated for it.
        const size_t smallestRecord = std::max<size_t>(T().getSize(), 1);
        if (count > (size - 4) / smallestRecord)
            return false;
        m_vecRecords.resize(count);
        size_t offset = 4;
        for (T &record : m_vecRecords)
        {
            if (offset > size)
                return false;
            record.loadData(data + offset, size - offset);
            offset += record.getSize();
        }
        return true;
    }

  private:
    std::vector<T> m_vecRecords;
};
