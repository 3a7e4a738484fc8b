// Brings the RTSP server up inside the process and takes it down again.
#pragma once

// 0 when the server came up, -1 when a step failed; whatever was built by then
// stays. The stream service ignores the result: a server that cannot listen
// still lets the service run until it is stopped.
int start_server();

// Stops and joins the server's reactor thread. The other server objects live
// until the process ends.
void stop_server();
