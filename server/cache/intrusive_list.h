// Doubly linked lists threaded through two link members of their elements,
// as the store's records keep them (LRU lists, hash chains, container and
// device lists). A list is its head and tail pointers; null links end it.
#pragma once

template <typename T, T* T::*Prev, T* T::*Next>
struct HTCLinks {
  static void pushFront(T** head, T** tail, T* x) {
    x->*Prev = nullptr;
    x->*Next = *head;
    if (*head) {
      (*head)->*Prev = x;
    } else {
      *tail = x;
    }
    *head = x;
  }
  static void pushBack(T** head, T** tail, T* x) {
    x->*Next = nullptr;
    x->*Prev = *tail;
    if (*tail) {
      (*tail)->*Next = x;
    } else {
      *head = x;
    }
    *tail = x;
  }
  static void remove(T** head, T** tail, T* x) {
    if (x->*Prev) {
      (x->*Prev)->*Next = x->*Next;
    } else {
      *head = x->*Next;
    }
    if (x->*Next) {
      (x->*Next)->*Prev = x->*Prev;
    } else {
      *tail = x->*Prev;
    }
    x->*Prev = x->*Next = nullptr;
  }
  static void moveToFront(T** head, T** tail, T* x) {
    if (*head == x) return;
    remove(head, tail, x);
    pushFront(head, tail, x);
  }
};
