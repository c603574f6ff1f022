// The waiting step of weft's spin locks (the Windows builds' runtime has no
// std::mutex): gives the processor to another thread.
#pragma once

void yieldThread();
