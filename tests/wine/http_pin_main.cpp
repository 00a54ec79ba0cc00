// One GET with a host name pinned to an address: http_pin NAME ADDRESS URL. Prints
// "status N" for the reply or "error: <text>", for http_pin_test.py.

#include <iostream>

#include "base/utf.h"
#include "platform/http.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) return 2;
  pinHostAddresses(narrow(argv[1]), {narrow(argv[2])});
  HttpClient client(std::chrono::seconds(10));
  Result<HttpRequest> request = newHttpRequest("GET", narrow(argv[3]));
  if (!request) return 2;
  Result<HttpReply> reply = client.send(*request);
  if (reply)
    std::cout << "status " << reply->status << std::endl;
  else
    std::cout << "error: " << reply.error().text() << std::endl;
  return 0;
}
