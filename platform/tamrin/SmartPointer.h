#pragma once

// The holder of one shared object: made from a raw pointer (it takes ownership) or from a shared
// pointer (it shares), assigned from a raw pointer (owns the new, lets go of the old) or another
// holder (both share). m_ptr may be reset directly to release the object early.

#include <memory>

namespace Tamrin
{
template <class T> class CSmartPointer
{
  public:
    CSmartPointer(T* object = nullptr) : m_ptr(object) {}
    CSmartPointer(const std::shared_ptr<T>& object) : m_ptr(object) {}
    CSmartPointer(const CSmartPointer&) = default;
    virtual ~CSmartPointer() = default;

    CSmartPointer& operator=(T* object)
    {
        m_ptr.reset(object);
        return *this;
    }
    CSmartPointer& operator=(const CSmartPointer& other)
    {
        m_ptr = other.m_ptr;
        return *this;
    }

    T* get() const { return m_ptr.get(); }
    T* operator->() const { return m_ptr.get(); }
    T& operator*() const { return *m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }

    std::shared_ptr<T> m_ptr;
};
} // namespace Tamrin
