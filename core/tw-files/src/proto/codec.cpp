// placeholder until the JSON layer lands
#include "tw/files/protocol.hpp"
