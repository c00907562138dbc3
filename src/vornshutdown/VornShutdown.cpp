// Sends the node's service its shutdown datagram (the guard number, 4 bytes,
// big-endian) on 127.0.0.1 port 33333, waits one second and ends with 0.
// It neither waits for nor reads the service's answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "vornshutdown/VornShutdownGuard.h"

int main() {
    printf("==============Shutdown Vorn All Process Begin=======================\n");
    fflush(stdout);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        printf("create socket error\n");
    } else {
        sockaddr_in to;
        memset(&to, 0, sizeof(to));
        to.sin_family = AF_INET;
        to.sin_port = htons(kVornShutdownPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const uint32_t guard = htonl(kVornShutdownGuard);
        (void)sendto(fd, &guard, sizeof(guard), 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof(to));
        sleep(1);
    }
    printf("==============Shutdown Vorn All Process End=======================\n");
    fflush(stdout);
    return 0;
}
