// The ZeroMQ peer's broker: libzmq's XSUB/XPUB forwarder in a process of its own, as a user would
// run it. Publishers connect to the XSUB port, subscribers to the XPUB port; high-water marks are
// 0 (unbounded), so the proxy drops nothing. Runs until it is terminated.
//
//   zmq_proxy XSUB_PORT XPUB_PORT

#include <cstdio>
#include <cstdlib>
#include <string>
#include <zmq.h>

int main(int argc, char **argv)
{
    if (argc != 3 || std::atoi(argv[1]) <= 0 || std::atoi(argv[2]) <= 0)
    {
        std::fprintf(stderr, "usage: zmq_proxy XSUB_PORT XPUB_PORT\n");
        return 2;
    }
    void *context = zmq_ctx_new();
    void *frontend = zmq_socket(context, ZMQ_XSUB);
    void *backend = zmq_socket(context, ZMQ_XPUB);
    const int none = 0;
    for (void *socket : {frontend, backend})
    {
        zmq_setsockopt(socket, ZMQ_SNDHWM, &none, sizeof none);
        zmq_setsockopt(socket, ZMQ_RCVHWM, &none, sizeof none);
    }
    const std::string in = std::string("tcp://127.0.0.1:") + argv[1];
    const std::string out = std::string("tcp://127.0.0.1:") + argv[2];
    if (zmq_bind(frontend, in.c_str()) != 0 || zmq_bind(backend, out.c_str()) != 0)
    {
        std::fprintf(stderr, "zmq_proxy: cannot bind: %s\n", zmq_strerror(zmq_errno()));
        return 1;
    }
    zmq_proxy(frontend, backend, nullptr);
    return 0;
}
