// The engine's shared values ("extensions"): at most one value per type, looked up by type.
#pragma once

#include <memory>
#include <optional>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>

namespace durable_tasks {

class TypeMap {
public:
    TypeMap() = default;
    TypeMap(TypeMap&&) noexcept = default;
    TypeMap& operator=(TypeMap&&) noexcept = default;
    TypeMap(const TypeMap& other) {
        for (const auto& [type, box] : other.values_) values_.emplace(type, box->box_clone());
    }
    TypeMap& operator=(const TypeMap& other) {
        if (this != &other) *this = TypeMap(other);
        return *this;
    }

    // Stores `value` under its type; returns the value of that type stored before, if any.
    template <class T>
    std::optional<T> insert(T value) {
        auto box = std::make_unique<Box<T>>(std::move(value));
        auto [it, inserted] = values_.try_emplace(std::type_index(typeid(T)));
        std::unique_ptr<BoxCloneable> previous = std::exchange(it->second, std::move(box));
        if (inserted || !previous || previous->type() != std::type_index(typeid(T))) return std::nullopt;
        return std::optional<T>(std::move(static_cast<Box<T>&>(*previous).value));
    }

    // The stored value of type T, or null.
    template <class T>
    const T* get() const {
        auto it = values_.find(std::type_index(typeid(T)));
        if (it == values_.end()) return nullptr;
        return &static_cast<const Box<T>&>(*it->second).value;
    }

    std::size_t size() const { return values_.size(); }

private:
    struct BoxCloneable {
        virtual ~BoxCloneable() = default;
        virtual std::type_index type() const = 0;
        virtual std::unique_ptr<BoxCloneable> box_clone() const = 0;
    };
    template <class T>
    struct Box final : BoxCloneable {
        explicit Box(T v) : value(std::move(v)) {}
        std::type_index type() const override { return std::type_index(typeid(T)); }
        std::unique_ptr<BoxCloneable> box_clone() const override { return std::make_unique<Box<T>>(value); }
        T value;
    };

    std::unordered_map<std::type_index, std::unique_ptr<BoxCloneable>> values_;
};

}  // namespace durable_tasks
