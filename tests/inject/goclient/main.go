// The Go program of the inject tests: Go's runtime loads ws2_32 from the
// system directory by full path and finds its functions with GetProcAddress.
//
//	goclient <ip> <port>
//
// connects, sends 512 bytes (0..255 twice), reads until the peer closes,
// prints what it read in hex and exits with 5.
package main

import (
	"fmt"
	"io"
	"net"
	"os"
	"strings"
)

func main() {
	if len(os.Args) < 3 {
		fmt.Fprintln(os.Stderr, "usage: goclient <ip> <port>")
		os.Exit(2)
	}
	conn, err := net.Dial("tcp", net.JoinHostPort(os.Args[1], os.Args[2]))
	if err != nil {
		fmt.Fprintln(os.Stderr, "cannot connect:", err)
		os.Exit(4)
	}
	out := make([]byte, 256)
	for i := range out {
		out[i] = byte(i)
	}
	for round := 0; round < 2; round++ {
		if _, err := conn.Write(out); err != nil {
			fmt.Fprintln(os.Stderr, "send failed:", err)
			os.Exit(4)
		}
	}
	in, err := io.ReadAll(conn)
	if err != nil {
		fmt.Fprintln(os.Stderr, "receive failed:", err)
		os.Exit(4)
	}
	var b strings.Builder
	b.WriteString("received")
	for _, c := range in {
		fmt.Fprintf(&b, " %02x", c)
	}
	fmt.Println(b.String())
	conn.Close()
	os.Exit(5)
}
