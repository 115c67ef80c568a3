// A stand-in for the sibling sniffer agent, written with Go's own record
// stream package (encoding/gob) so that it shares no code with the agent's
// encoder and decoder.
//
//	peer <socket> samples <n>   send n query samples, then print every record received
//	peer <socket> garbage       send a malformed message, then print what is received
//	peer <socket> oversized     announce a message far beyond any limit, then print
//	peer <socket> listen        accept one connection on <socket> instead of dialing
//
// Output lines: "connected", one "record <type> <name %q> <value %q>" per
// record received, then "eof" at the end of the stream or "error <text>".
package main

import (
	"encoding/gob"
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"time"
)

type MetricAgentData struct {
	Type  uint8
	Name  string
	Value string
}

type RuleResult struct {
	Id      string
	Message string
}

type ExplainError struct {
	Code    int64
	CodeStr string
	Message string
}

type QuerySample struct {
	Query           uint64
	Database        string
	User            string
	Origin          string
	ApplicationName string
	Host            uint64
	Ts              uint32
	Latency         float64
	Text            []byte
	Truncated       bool
	SampleError     string
	SampleWarnings  uint32
	Plan            *string
	FailedRules     []*RuleResult
	ExplainError    *ExplainError
	ConnectionId    string
	Internal        map[string][]byte
	TextEmptyReason string
}

func sample(i int) QuerySample {
	plan := `{"query_block":{}}`
	return QuerySample{
		Query: uint64(i), Database: "shop", User: "app", Origin: "10.0.0.7", ApplicationName: "peer",
		Host: 12345, Ts: 1500000000, Latency: 0.25, Text: []byte("select " + strconv.Itoa(i)),
		SampleWarnings: 2, Plan: &plan, FailedRules: []*RuleResult{{"r1", "too slow"}},
		ExplainError: &ExplainError{-1, "E", "bad"}, ConnectionId: "42",
		Internal: map[string][]byte{"a": {0, 1}},
	}
}

func dial(path string) net.Conn {
	deadline := time.Now().Add(20 * time.Second)
	for {
		c, err := net.DialTimeout("unix", path, 100*time.Millisecond)
		if err == nil {
			return c
		}
		if time.Now().After(deadline) {
			fmt.Println("error", err)
			os.Exit(1)
		}
		time.Sleep(20 * time.Millisecond)
	}
}

func main() {
	if len(os.Args) < 3 {
		fmt.Fprintln(os.Stderr, "usage: peer <socket> samples <n> | garbage | oversized | listen")
		os.Exit(2)
	}
	var conn net.Conn
	if os.Args[2] == "listen" {
		l, err := net.Listen("unix", os.Args[1])
		if err != nil {
			fmt.Println("error", err)
			os.Exit(1)
		}
		fmt.Println("listening")
		conn, err = l.Accept()
		if err != nil {
			fmt.Println("error", err)
			os.Exit(1)
		}
	} else {
		conn = dial(os.Args[1])
	}
	fmt.Println("connected")
	switch os.Args[2] {
	case "samples":
		n, _ := strconv.Atoi(os.Args[3])
		enc := gob.NewEncoder(conn)
		for i := 1; i <= n; i++ {
			if err := enc.Encode(sample(i)); err != nil {
				fmt.Println("error", err)
				os.Exit(1)
			}
		}
	case "garbage":
		conn.Write([]byte{0x03, 0xff, 0x82, 0x07})
	case "oversized":
		conn.Write([]byte{0xfc, 0x40, 0x00, 0x00, 0x00, 0xff})
	}
	dec := gob.NewDecoder(conn)
	for {
		var r MetricAgentData
		err := dec.Decode(&r)
		if err == io.EOF || err == io.ErrUnexpectedEOF {
			fmt.Println("eof")
			return
		}
		if err != nil {
			if ne, ok := err.(*net.OpError); ok && ne.Err != nil {
				fmt.Println("eof")
				return
			}
			fmt.Println("error", err)
			os.Exit(1)
		}
		fmt.Printf("record %d %q %q\n", r.Type, r.Name, r.Value)
	}
}
