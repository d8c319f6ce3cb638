#include "DataDispatcher/ElementPool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace
{
using TXLNK::SQueueElement;
using TXLNK::detail::CElementPool;

std::shared_ptr<SQueueElement> Element(unsigned char fill, size_t frameBytes = 100)
{
    auto element = std::make_shared<SQueueElement>();
    element->m_pFrame = std::make_shared<CMemoryBuffer>();
    element->m_pFrame->Allocate(static_cast<std::uint32_t>(frameBytes));
    std::memset(element->m_pFrame->GetBuffer(), fill, frameBytes);
    return element;
}

// An in-process connection forwards a frame by keeping a reference to its buffer: the pool must
// not hand that element out to be filled again while the reference lives, whatever else is given
// back meanwhile, and takes it back once the reference is gone.
TEST(ElementPool, AFrameBufferAConnectionReferencesIsNotFilledAgainUntilLetGo)
{
    CElementPool pool;
    std::shared_ptr<SQueueElement> lent = Element(0xAB);
    SQueueElement *const lentAddress = lent.get();
    std::shared_ptr<const void> connection = lent->m_pFrame; // what the pipe keeps
    std::shared_ptr<SQueueElement> free = Element(0x01);
    SQueueElement *const freeAddress = free.get();

    std::vector<std::shared_ptr<SQueueElement>> spent{std::move(lent), std::move(free)};
    pool.GiveBack(spent);
    EXPECT_TRUE(spent.empty());
    // Only the unreferenced element comes out, however often the pool is asked.
    std::shared_ptr<SQueueElement> taken = pool.Take();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken.get(), freeAddress);
    EXPECT_FALSE(pool.Take()) << "a referenced frame buffer was handed out to be filled again";

    // Later batches come and go while the connection still holds the buffer.
    for (int batch = 0; batch < 3; ++batch)
    {
        spent.push_back(Element(0x02));
        pool.GiveBack(spent);
        std::shared_ptr<SQueueElement> other = pool.Take();
        ASSERT_TRUE(other);
        EXPECT_NE(other.get(), lentAddress);
        EXPECT_FALSE(pool.Take());
    }
    const auto *bytes = static_cast<const unsigned char *>(
        static_cast<const CMemoryBuffer *>(connection.get())->GetBuffer());
    for (size_t i = 0; i < 100; ++i)
        ASSERT_EQ(bytes[i], 0xAB) << "byte " << i << " changed under the connection";

    // Let go: the next hand-back takes it in.
    connection.reset();
    pool.GiveBack(spent);
    taken = pool.Take();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken.get(), lentAddress);
}

// An element someone else still holds is never kept, nor one whose frame is too large.
TEST(ElementPool, KeepsOnlyElementsNothingElseHolds)
{
    CElementPool pool;
    std::shared_ptr<SQueueElement> held = Element(0x10);
    std::shared_ptr<SQueueElement> holder = held;
    std::vector<std::shared_ptr<SQueueElement>> spent{
        std::move(held), Element(0x11, CElementPool::kMaxFrameBytes + 1)};
    pool.GiveBack(spent);
    EXPECT_FALSE(pool.Take());
    EXPECT_EQ(holder.use_count(), 1);
}
} // namespace
