// SpaceBase: empty CRTP base of label spaces.
#pragma once

namespace kovarn {

template<class SPACE, class I, class L>
class SpaceBase {};

} // namespace kovarn
