/*
 * Wraps a cost array by pointer, neither copying nor freeing it.
 */
#pragma once
namespace mrfLib {
struct DataCost { explicit DataCost(double* D) : m_costArray(D), m_kind(1) {} double* m_costArray; int m_kind; };
}
