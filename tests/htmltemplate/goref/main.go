// Renders templates with Go's html/template for the engine's differential
// test. Reads {"data": [records...], "cases": [{"template": T, "data": i}]}
// from standard input and writes one {"ok": bool, "out": text} per case, in
// order, as a JSON array to standard output. Type names are written without
// the package name ("Item", "*Item"), as the engine writes them.
package main

import (
	"bytes"
	"encoding/json"
	"html/template"
	"os"
	"strings"
)

type Item struct {
	Name  string `json:"name"`
	Count int    `json:"count"`
}

type Record struct {
	A     string            `json:"a"`
	B     string            `json:"b"`
	N     int               `json:"n"`
	T     bool              `json:"t"`
	M     map[string]string `json:"m"`
	L     []string          `json:"l"`
	Items []Item            `json:"items"`
	Rec   Item              `json:"rec"`
	Opt   *Item             `json:"opt"`
}

type input struct {
	Data  []Record `json:"data"`
	Cases []struct {
		Template string `json:"template"`
		Data     int    `json:"data"`
	} `json:"cases"`
}

type result struct {
	Ok  bool   `json:"ok"`
	Out string `json:"out"`
}

func main() {
	var in input
	if err := json.NewDecoder(os.Stdin).Decode(&in); err != nil {
		os.Stderr.WriteString(err.Error() + "\n")
		os.Exit(2)
	}
	results := make([]result, len(in.Cases))
	for i, c := range in.Cases {
		t, err := template.New("t.html").Parse(c.Template)
		if err != nil {
			results[i] = result{false, err.Error()}
			continue
		}
		var b bytes.Buffer
		if err := t.Execute(&b, in.Data[c.Data]); err != nil {
			results[i] = result{false, err.Error()}
			continue
		}
		results[i] = result{true, strings.ReplaceAll(b.String(), "main.", "")}
	}
	enc := json.NewEncoder(os.Stdout)
	if err := enc.Encode(results); err != nil {
		os.Stderr.WriteString(err.Error() + "\n")
		os.Exit(2)
	}
}
