// FunctionIdentification: the handle by which a model names a stored function: its position
// in the list of its type, and the position of that type in the model's type list.
#pragma once

#include <cstddef>

namespace kovarn {

template<class I = std::size_t, class T = unsigned char>
struct FunctionIdentification {
    using FunctionIndexType = I;
    using FunctionTypeIndexType = T;

    FunctionIdentification() = default;

    FunctionIndexType functionIndex = 0;
    FunctionTypeIndexType functionType = 0;

    bool operator==(const FunctionIdentification& other) const {
        return functionIndex == other.functionIndex && functionType == other.functionType;
    }
    bool operator!=(const FunctionIdentification& other) const { return !(*this == other); }
    // Orders by type, then by index within the type.
    bool operator<(const FunctionIdentification& other) const {
        return functionType != other.functionType ? functionType < other.functionType
                                                  : functionIndex < other.functionIndex;
    }
};

} // namespace kovarn
