// A Go peer for the server benchmark: net/http with database/sql and
// go-sqlite3, answering {"kind":"current"} from the same store with the same
// bytes, after the same checks tovik-server makes (method, content type,
// X-Tovik, Host and Origin, body limit).
//
//	server STORE PORT MAX_OPEN_CONNS
package main

import (
	"bytes"
	"crypto/sha256"
	"database/sql"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"io"
	"mime"
	"net"
	"net/http"
	"os"
	"os/signal"
	"strconv"
	"strings"
	"syscall"
	"time"

	_ "github.com/mattn/go-sqlite3"
)

const bodyLimit = 64 * 1024

type workspace struct {
	ID   string `json:"id"`
	Name string `json:"name"`
	Role string `json:"role"`
}

type event struct {
	Event     string `json:"event"`
	Timestamp int64  `json:"timestamp"`
}

type view struct {
	Username   string      `json:"username"`
	Name       string      `json:"name"`
	Active     string      `json:"active"`
	Workspaces []workspace `json:"workspaces"`
	Shortcuts  []string    `json:"shortcuts"`
	Activity   []event     `json:"activity"`
}

type peer struct {
	db         *sql.DB
	session    *sql.Stmt
	account    *sql.Stmt
	workspaces *sql.Stmt
	activity   *sql.Stmt
	port       string
}

func (p *peer) view(token string) (*view, error) {
	sum := sha256.Sum256([]byte(token))
	digest := hex.EncodeToString(sum[:])
	tx, err := p.db.Begin()
	if err != nil {
		return nil, err
	}
	defer tx.Rollback()
	var accountID, active, role string
	err = tx.Stmt(p.session).QueryRow(digest, time.Now().Unix()).Scan(&accountID, &active, &role)
	if err == sql.ErrNoRows {
		return nil, nil
	}
	if err != nil {
		return nil, err
	}
	v := &view{Active: active, Workspaces: []workspace{}, Shortcuts: []string{}, Activity: []event{}}
	if err := tx.Stmt(p.account).QueryRow(accountID).Scan(&v.Username, &v.Name); err != nil {
		return nil, err
	}
	rows, err := tx.Stmt(p.workspaces).Query(accountID)
	if err != nil {
		return nil, err
	}
	for rows.Next() {
		var w workspace
		var list string
		if err := rows.Scan(&w.ID, &w.Name, &w.Role, &list); err != nil {
			rows.Close()
			return nil, err
		}
		if w.ID == active && list != "" {
			v.Shortcuts = strings.Split(list, ",")
		}
		v.Workspaces = append(v.Workspaces, w)
	}
	rows.Close()
	events, err := tx.Stmt(p.activity).Query(active)
	if err != nil {
		return nil, err
	}
	for events.Next() {
		var e event
		if err := events.Scan(&e.Event, &e.Timestamp); err != nil {
			events.Close()
			return nil, err
		}
		v.Activity = append(v.Activity, e)
	}
	events.Close()
	return v, tx.Commit()
}

// The Host is this server's, and an Origin, if any, is the page's own.
func (p *peer) ownOrigin(r *http.Request) bool {
	host, port, err := net.SplitHostPort(r.Host)
	if err != nil || port != p.port || (host != "127.0.0.1" && host != "localhost") {
		return false
	}
	origins := r.Header.Values("Origin")
	return len(origins) == 0 || (len(origins) == 1 && origins[0] == "http://"+r.Host)
}

func answer(w http.ResponseWriter, status int, body []byte) {
	h := w.Header()
	h.Set("Content-Type", "application/json")
	h.Set("Cache-Control", "no-store")
	h.Set("Content-Length", strconv.Itoa(len(body)))
	w.WriteHeader(status)
	w.Write(body)
}

func (p *peer) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	if r.URL.Path != "/api/workspace" {
		http.NotFound(w, r)
		return
	}
	if r.Method != http.MethodPost {
		w.Header().Set("Allow", "POST")
		answer(w, http.StatusMethodNotAllowed, []byte(`"invalid"`))
		return
	}
	media, _, err := mime.ParseMediaType(r.Header.Get("Content-Type"))
	if err != nil || media != "application/json" || r.Header.Get("X-Tovik") != "workspace" ||
		!p.ownOrigin(r) {
		answer(w, http.StatusForbidden, []byte(`"forbidden"`))
		return
	}
	body, err := io.ReadAll(io.LimitReader(r.Body, bodyLimit+1))
	if err != nil {
		return
	}
	if len(body) > bodyLimit {
		answer(w, http.StatusRequestEntityTooLarge, []byte(`"invalid"`))
		return
	}
	var action struct {
		Kind string `json:"kind"`
	}
	if json.Unmarshal(body, &action) != nil || action.Kind != "current" {
		answer(w, http.StatusBadRequest, []byte(`"invalid"`))
		return
	}
	token := ""
	if c, err := r.Cookie("tovik_session"); err == nil {
		token = c.Value
	}
	v, err := p.view(token)
	if err != nil {
		answer(w, http.StatusInternalServerError, []byte(`"internal"`))
		return
	}
	var out bytes.Buffer
	enc := json.NewEncoder(&out)
	enc.SetEscapeHTML(false)
	if v == nil {
		out.WriteString("null\n")
	} else if enc.Encode(v) != nil {
		answer(w, http.StatusInternalServerError, []byte(`"internal"`))
		return
	}
	answer(w, http.StatusOK, bytes.TrimSuffix(out.Bytes(), []byte("\n")))
}

func main() {
	if len(os.Args) != 4 {
		fmt.Fprintln(os.Stderr, "usage: server STORE PORT MAX_OPEN_CONNS")
		os.Exit(2)
	}
	conns, err := strconv.Atoi(os.Args[3])
	if err != nil || conns < 1 {
		fmt.Fprintln(os.Stderr, "MAX_OPEN_CONNS must be a positive number")
		os.Exit(2)
	}
	db, err := sql.Open("sqlite3", "file:"+os.Args[1]+"?mode=rw&_foreign_keys=on&_busy_timeout=5000")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	db.SetMaxOpenConns(conns)
	db.SetMaxIdleConns(conns)
	p := &peer{db: db}
	prepare := func(text string) *sql.Stmt {
		s, err := db.Prepare(text)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		return s
	}
	p.session = prepare("SELECT s.account_id,s.workspace_id,m.role FROM sessions s " +
		"JOIN memberships m ON m.account_id=s.account_id AND m.workspace_id=s.workspace_id " +
		"WHERE digest=$1 AND expires_at>$2")
	p.account = prepare("SELECT username,display_name FROM accounts WHERE id=$1")
	p.workspaces = prepare("SELECT w.id,w.name,m.role,w.shortcuts FROM workspaces w " +
		"JOIN memberships m ON w.id=m.workspace_id WHERE m.account_id=$1 ORDER BY w.name,w.id")
	p.activity = prepare("SELECT event,created_at FROM activity WHERE workspace_id=$1 " +
		"ORDER BY created_at DESC,id DESC LIMIT 5")

	listener, err := net.Listen("tcp", "127.0.0.1:"+os.Args[2])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	_, port, _ := net.SplitHostPort(listener.Addr().String())
	p.port = port
	server := &http.Server{Handler: p, MaxHeaderBytes: 16 * 1024, IdleTimeout: 30 * time.Second}
	fmt.Printf("listening on http://127.0.0.1:%s\n", port)
	stop := make(chan os.Signal, 1)
	signal.Notify(stop, syscall.SIGTERM, syscall.SIGINT)
	go func() {
		<-stop
		server.Close()
	}()
	if err := server.Serve(listener); err != nil && err != http.ErrServerClosed {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}
