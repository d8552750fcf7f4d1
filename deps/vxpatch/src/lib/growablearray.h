#ifndef VXPATCH_GROWABLEARRAY_H
#define VXPATCH_GROWABLEARRAY_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <type_traits>
#include <utility>

namespace vxpatch {

// An array of plain records that grows by realloc, which moves a large block by
// remapping its pages: unlike a vector's growth, the old and the new copy are
// never in memory at once, and a list of a hundred thousand references costs
// what it holds. What needs memory returns false when it runs out.
template <typename T> class GrowableArray
{
    static_assert(std::is_trivially_copyable_v<T>, "records are moved bytewise");

public:
    GrowableArray() = default;
    ~GrowableArray() { std::free(m_data); }
    GrowableArray(GrowableArray &&other) noexcept
        : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0)),
          m_capacity(std::exchange(other.m_capacity, 0))
    {
    }
    GrowableArray &operator=(GrowableArray &&other) noexcept
    {
        std::swap(m_data, other.m_data);
        std::swap(m_size, other.m_size);
        std::swap(m_capacity, other.m_capacity);
        return *this;
    }
    GrowableArray(const GrowableArray &) = delete;
    GrowableArray &operator=(const GrowableArray &) = delete;

    bool push_back(const T &value)
    {
        if (m_size == m_capacity && !Resize(m_capacity == 0 ? kFirstCapacity : 2 * m_capacity))
            return false;
        m_data[m_size++] = value;
        return true;
    }
    // Drops the records from `size` on.
    void truncate(size_t size)
    {
        if (size < m_size)
            m_size = size;
    }
    // Gives the room beyond the records back; on failure the larger block stays.
    void shrink_to_fit()
    {
        if (m_size == 0)
            clear();
        else if (m_size < m_capacity)
            Resize(m_size);
    }
    // Drops the records and frees their memory.
    void clear()
    {
        std::free(m_data);
        m_data = nullptr;
        m_size = 0;
        m_capacity = 0;
    }

    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    T &operator[](size_t index) { return m_data[index]; }
    const T &operator[](size_t index) const { return m_data[index]; }
    T *begin() { return m_data; }
    T *end() { return m_data + m_size; }
    const T *begin() const { return m_data; }
    const T *end() const { return m_data + m_size; }

private:
    // Small lists stay small; large ones double a dozen times at most.
    static constexpr size_t kFirstCapacity = 256;

    bool Resize(size_t capacity)
    {
        if (capacity > SIZE_MAX / sizeof(T))
            return false;
        void *moved = std::realloc(m_data, capacity * sizeof(T));
        if (moved == nullptr)
            return false;
        m_data = static_cast<T *>(moved);
        m_capacity = capacity;
        return true;
    }

    T *m_data = nullptr;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

} // namespace vxpatch

#endif
